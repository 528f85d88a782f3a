#pragma once
extern const char korva_banner[];
extern const char korva_proc_banner[];
