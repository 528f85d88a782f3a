#pragma once
// Kernel buffers standing in for user memory in tests: the copies run with
// the kernel's address limit while a kernel_as_user guard lives.
#include <korva/uaccess.h>

namespace {
struct [[nodiscard]] kernel_as_user {
	mm_segment_t old = get_fs();
	kernel_as_user() { set_fs(KERNEL_DS); }
	~kernel_as_user() { set_fs(old); }
	kernel_as_user(const kernel_as_user &) = delete;
};

template <typename T> user_ptr<T> as_user(T *p)
{
	return user_ptr<T>::from_addr(reinterpret_cast<unsigned long>(p));
}
} // namespace
