#pragma once
// A user address, carried as user_ptr<T>: it cannot be dereferenced, and
// only the copy routines of korva/uaccess.h turn it into bytes. Constness
// gives the direction: user_ptr<const T> can be read but never written.
// Kept apart from the copy routines so that any header can take one.
#include <korva/kstd.h>
#include <korva/types.h>

template <typename T>
inline constexpr bool __user_is_const = kstd::is_same_v<T, const kstd::remove_cv_t<T>>;

template <typename T> class user_ptr {
public:
	constexpr user_ptr() = default;
	constexpr user_ptr(decltype(nullptr)) {}
	static constexpr user_ptr from_addr(unsigned long addr)
	{
		user_ptr p;
		p.addr_ = addr;
		return p;
	}

	// The numeric address, for range checks and arithmetic only.
	constexpr unsigned long addr() const { return addr_; }
	explicit constexpr operator bool() const { return addr_ != 0; }

	// Pointer arithmetic in elements of T (bytes for void).
	constexpr user_ptr operator+(long n) const { return from_addr(addr_ + n * elem_size()); }
	constexpr user_ptr operator-(long n) const { return from_addr(addr_ - n * elem_size()); }

	// T* converts to const T*, void* and const void*; so does user_ptr.
	template <typename U>
		requires(kstd::is_same_v<U, const void> ||
			 (kstd::is_same_v<U, void> && !__user_is_const<T>) || kstd::is_same_v<U, const T>)
	constexpr operator user_ptr<U>() const
	{
		return user_ptr<U>::from_addr(addr_);
	}
	// An explicit change of the pointed-to type, as reinterpret_cast.
	template <typename U> constexpr user_ptr<U> cast() const
	{
		return user_ptr<U>::from_addr(addr_);
	}

	friend constexpr bool operator==(user_ptr a, user_ptr b) { return a.addr_ == b.addr_; }

private:
	static constexpr unsigned long elem_size()
	{
		if constexpr (__is_same(kstd::remove_cv_t<T>, void))
			return 1;
		else
			return sizeof(T);
	}
	unsigned long addr_ = 0;
};
static_assert(sizeof(user_ptr<void>) == sizeof(void *));
