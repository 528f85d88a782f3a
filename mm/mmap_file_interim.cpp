// INTERIM (docs/interim.md): weak stand-ins for what the mapping layer
// needs of open files (M1-04 replaces them). No descriptor resolves to a
// file yet, and no file can be mapped.
#include <korva/compiler.h>
#include <korva/errno.h>
#include <korva/rmap.h>
#include "mmap_file_interim.h"

__weak file *fget(unsigned int) { return nullptr; }
__weak void fput(file *) {}
__weak file *get_file(file *f) { return f; }
__weak int call_mmap(file *, vm_area_struct *) { return -ENODEV; }
__weak unsigned mmap_file_mode_interim(file *) { return 0; }
__weak unsigned long mmap_file_supported_flags_interim(file *) { return 0; }
__weak get_unmapped_area_fn mmap_file_get_unmapped_area_interim(file *) { return nullptr; }
__weak int deny_write_access(file *) { return 0; }
__weak void allow_write_access(file *) {}
__weak int mapping_map_writable_interim(file *) { return 0; }
__weak void mapping_unmap_writable_interim(file *) {}
__weak void vma_file_link_interim(vm_area_struct *) {}
__weak void vma_file_unlink_interim(vm_area_struct *) {}
__weak bool mapping_cap_account_dirty_interim(file *) { return false; }
__weak void *vma_file_mapping_interim(vm_area_struct *) { return nullptr; }
__weak void vm_lock_mapping_interim(vm_area_struct *) {}
__weak void vm_unlock_mapping_interim(vm_area_struct *) {}
__weak rb_root_cached *mapping_i_mmap_interim(void *) { return nullptr; }
__weak void i_mmap_lock_read_interim(void *) {}
__weak void i_mmap_unlock_read_interim(void *) {}
