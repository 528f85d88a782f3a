// The version banner.
#include <korva/version.h>

#ifndef KORVA_RELEASE
#define KORVA_RELEASE "0.1.0"
#endif
#ifndef KORVA_COMPILE_BY
#define KORVA_COMPILE_BY "korva"
#endif
#ifndef KORVA_COMPILE_HOST
#define KORVA_COMPILE_HOST "build"
#endif

const char korva_banner[] = "Korva version " KORVA_RELEASE " (" KORVA_COMPILE_BY "@" KORVA_COMPILE_HOST
			    ") (gcc version " __VERSION__ ") #1 SMP PREEMPT RT\n";
const char korva_proc_banner[] = "%s version %s (" KORVA_COMPILE_BY "@" KORVA_COMPILE_HOST
				 ") (gcc version " __VERSION__ ") %s\n";
const char korva_release[] = KORVA_RELEASE;
const char korva_version[] = "#1 SMP PREEMPT RT";
