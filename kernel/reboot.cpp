// Reboot, halt and power-off: the reboot(2) call, the orderly and emergency
// paths, and the "reboot=" option.
int reboot_force;
