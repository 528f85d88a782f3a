#pragma once
extern const char korva_banner[];
extern const char korva_proc_banner[];
extern const char korva_release[];
extern const char korva_version[];
