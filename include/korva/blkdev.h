#pragma once
// Block devices, as far as the printf conversion %pg names them.
//
// INTERIM (docs/interim.md): minimal stand-ins until the block layer provides
// the real records.
#include <korva/types.h>

constexpr int DISK_NAME_LEN = 32;

struct gendisk {
	char disk_name[DISK_NAME_LEN];
};

struct hd_struct {
	int partno; // 0 for the whole disk
};

struct block_device {
	gendisk *bd_disk;
	hd_struct *bd_part;
};
