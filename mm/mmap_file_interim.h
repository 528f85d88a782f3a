#pragma once
// INTERIM (docs/interim.md): what the mapping layer needs of open files,
// until the file-system core's records (open files with their modes and
// operations, inodes, address spaces with their interval trees) exist. The
// weak forms in mmap_file_interim.cpp know no descriptors and no mappable
// files; the VFS's strong definitions replace them.
#include <korva/mm_struct.h>

file *fget(unsigned int fd);
void fput(file *f);
file *get_file(file *f);
// The file's mmap operation (-ENODEV without one).
int call_mmap(file *f, vm_area_struct *vma);

// What do_mmap asks of a file, in one word.
constexpr unsigned MMAP_FILE_READ = 0x1;	   // opened for reading
constexpr unsigned MMAP_FILE_WRITE = 0x2;	   // opened for writing
constexpr unsigned MMAP_FILE_APPEND = 0x4;	   // append-only inode
constexpr unsigned MMAP_FILE_NOEXEC = 0x8;	   // on a no-exec mount
constexpr unsigned MMAP_FILE_HAS_MMAP = 0x10;	   // has an mmap operation
constexpr unsigned MMAP_FILE_HUGETLB = 0x20;	   // a huge-page file
constexpr unsigned MMAP_FILE_MANDLOCKED = 0x40;    // mandatory locks held on it
constexpr unsigned MMAP_FILE_UNSIGNED_OFFS = 0x80; // opened with unsigned offsets
constexpr unsigned MMAP_FILE_REG_OR_BLK = 0x100;   // regular file or block device
unsigned mmap_file_mode_interim(file *f);
unsigned long mmap_file_supported_flags_interim(file *f);
// The file's own get_unmapped_area operation, or null.
using get_unmapped_area_fn = unsigned long (*)(file *, unsigned long, unsigned long, unsigned long, unsigned long);
get_unmapped_area_fn mmap_file_get_unmapped_area_interim(file *f);

// Writers denied while a deny-write mapping lives (-ETXTBSY when open for
// writing), and writable shared mappings counted (-EPERM when denied).
int deny_write_access(file *f);
void allow_write_access(file *f);
int mapping_map_writable_interim(file *f);
void mapping_unmap_writable_interim(file *f);
// The file side of linking and unlinking a mapping: the counts above and
// the mapping's place in the file's interval tree.
void vma_file_link_interim(vm_area_struct *vma);
void vma_file_unlink_interim(vm_area_struct *vma);
// The file's backing device accounts dirty pages (writes to shared pages
// must fault first).
bool mapping_cap_account_dirty_interim(file *f);
// The file's address space locked for the all-locks operation (its
// i_mmap_rwsem, with flag bit AS_MM_ALL_LOCKS of the address space set),
// and released.
constexpr unsigned AS_MM_ALL_LOCKS = 2;
void vm_lock_mapping_interim(vm_area_struct *vma);
void vm_unlock_mapping_interim(vm_area_struct *vma);
// The interval tree of a file address space's mappings (i_mmap) and its
// i_mmap_rwsem held for reading; none without the VFS records.
rb_root_cached *mapping_i_mmap_interim(void *mapping);
void i_mmap_lock_read_interim(void *mapping);
void i_mmap_unlock_read_interim(void *mapping);
