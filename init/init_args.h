#pragma once
// What the main command-line pass hands to the first user program, and the
// start-up options of the start-up sequence itself.
#include <korva/init.h>

constexpr int MAX_INIT_ARGS = 32;
constexpr int MAX_INIT_ENVS = 32;

extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern const char *execute_command;
extern const char *ramdisk_execute_command;
extern const char *panic_later, *panic_param;
extern int reset_devices;
extern bool rodata_enabled;

int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);

// The handler table the passes walk: the image's start-up section, or a
// table a host test installs.
void set_boot_setup_table(const obs_kernel_param *start, const obs_kernel_param *end);
void get_boot_setup_table(const obs_kernel_param **start, const obs_kernel_param **end);

int init_setup(char *str);
int rdinit_setup(char *str);
int set_reset_devices(char *str);
int set_debug_rodata(char *str);
