// Arbitrary -o text and part index through the name rules. An accepted pattern
// must read no argument but the index, and its expansion must be whole.
#include "part_save.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Stays on in release builds, unlike assert.
#define CHECK(c) ((c) ? (void)0 : __builtin_trap())

// Formats with extra arguments behind the index: if the pattern read any of
// them, two calls with different extras would disagree.
static std::string format_with(const char *pattern, int index, long extra, const char *text)
{
	std::vector<char> buf(strlen(pattern) + 3 * 4096 + 64);
	int n = snprintf(buf.data(), buf.size(), pattern, index, extra, text, extra);
	CHECK(n >= 0 && size_t(n) < buf.size());
	return std::string(buf.data(), size_t(n));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	int index = data[0] % 62;
	int part = data[1] == 0xff ? -1 : data[1];
	std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
	text = text.substr(0, text.find('\0')); // argv holds no NUL

	std::string pattern = resolve_pattern(text.c_str(), part);
	if (text.find('%') != std::string::npos)
		CHECK(pattern == text);
	else
		CHECK(pattern_is_safe(pattern.c_str()));
	if (!pattern_is_safe(pattern.c_str()))
		return 0;

	std::string a = format_with(pattern.c_str(), index, 0x1111111111111111, "AAAA");
	std::string b = format_with(pattern.c_str(), index, 0x2222222222222222, "BBBB");
	CHECK(a == b);
	CHECK(expand_name(pattern.c_str(), index) == a);
	return 0;
}
