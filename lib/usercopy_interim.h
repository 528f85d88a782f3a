#pragma once
// INTERIM (docs/interim.md): the user-memory copy routines are declared here
// until the user-copy code exists; they return the number of bytes not copied.
#include <korva/types.h>

unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
