#pragma once
// A tiny freestanding subset of what a C++ standard library would offer:
// type traits, move/forward, min/max and array_size.
#include <korva/types.h>

namespace kstd {

template <typename T, T v> struct integral_constant {
	static constexpr T value = v;
};
using true_type = integral_constant<bool, true>;
using false_type = integral_constant<bool, false>;

template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T &> { using type = T; };
template <typename T> struct remove_reference<T &&> { using type = T; };
template <typename T> using remove_reference_t = typename remove_reference<T>::type;

template <typename T> struct remove_cv { using type = T; };
template <typename T> struct remove_cv<const T> { using type = T; };
template <typename T> struct remove_cv<volatile T> { using type = T; };
template <typename T> struct remove_cv<const volatile T> { using type = T; };
template <typename T> using remove_cv_t = typename remove_cv<T>::type;
template <typename T> using remove_cvref_t = remove_cv_t<remove_reference_t<T>>;

template <typename A, typename B> struct is_same : false_type {};
template <typename A> struct is_same<A, A> : true_type {};
template <typename A, typename B> inline constexpr bool is_same_v = is_same<A, B>::value;

template <typename T> struct is_integral_base : false_type {};
#define KSTD_INTEGRAL(T)                                                                         \
	template <> struct is_integral_base<T> : true_type {};
KSTD_INTEGRAL(bool)
KSTD_INTEGRAL(char)
KSTD_INTEGRAL(signed char)
KSTD_INTEGRAL(unsigned char)
KSTD_INTEGRAL(char8_t)
KSTD_INTEGRAL(char16_t)
KSTD_INTEGRAL(char32_t)
KSTD_INTEGRAL(wchar_t)
KSTD_INTEGRAL(short)
KSTD_INTEGRAL(unsigned short)
KSTD_INTEGRAL(int)
KSTD_INTEGRAL(unsigned int)
KSTD_INTEGRAL(long)
KSTD_INTEGRAL(unsigned long)
KSTD_INTEGRAL(long long)
KSTD_INTEGRAL(unsigned long long)
KSTD_INTEGRAL(__int128)
KSTD_INTEGRAL(unsigned __int128)
#undef KSTD_INTEGRAL
template <typename T> inline constexpr bool is_integral_v = is_integral_base<remove_cv_t<T>>::value;
template <typename T> inline constexpr bool is_enum_v = __is_enum(T);
template <typename T> struct is_pointer_base : false_type {};
template <typename T> struct is_pointer_base<T *> : true_type {};
template <typename T> inline constexpr bool is_pointer_v = is_pointer_base<remove_cv_t<T>>::value;
template <typename T> inline constexpr bool is_signed_v = T(-1) < T(0);

template <typename T> struct make_unsigned { using type = T; };
template <> struct make_unsigned<char> { using type = unsigned char; };
template <> struct make_unsigned<signed char> { using type = unsigned char; };
template <> struct make_unsigned<short> { using type = unsigned short; };
template <> struct make_unsigned<int> { using type = unsigned int; };
template <> struct make_unsigned<long> { using type = unsigned long; };
template <> struct make_unsigned<long long> { using type = unsigned long long; };
template <typename T> using make_unsigned_t = typename make_unsigned<T>::type;

template <unsigned... I> struct index_sequence {};
template <unsigned N> using make_index_sequence = index_sequence<__integer_pack(N)...>;

template <typename T> constexpr remove_reference_t<T> &&move(T &&t) noexcept
{
	return static_cast<remove_reference_t<T> &&>(t);
}
template <typename T> constexpr T &&forward(remove_reference_t<T> &t) noexcept
{
	return static_cast<T &&>(t);
}

template <typename T> constexpr const T &min(const T &a, const T &b) { return b < a ? b : a; }
template <typename T> constexpr const T &max(const T &a, const T &b) { return a < b ? b : a; }
template <typename T> constexpr const T &clamp(const T &v, const T &lo, const T &hi)
{
	return v < lo ? lo : (hi < v ? hi : v);
}
template <typename T> constexpr void swap(T &a, T &b)
{
	T t = move(a);
	a = move(b);
	b = move(t);
}

template <typename T, size_t N> constexpr size_t array_size(const T (&)[N]) { return N; }

} // namespace kstd

#define ARRAY_SIZE(a) (kstd::array_size(a))
