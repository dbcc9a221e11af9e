// Where the bytes of an image belong: the problems of its table (--check)
// and its stretches in byte order (--map), from the header block and the
// image's length alone.
#pragma once

#include "card_image.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One problem of the table: kind is "overlap", "header", "past_end",
// "hidden_entry" or "truncated_table"; parts the indexes concerned (the
// entries, for a hidden one); offset and size the bytes concerned.
struct Problem {
	const char *kind;
	std::vector<unsigned> parts;
	uint64_t offset, size;
};

// Every entry's problems, whatever is selected, in a fixed order: the
// count, then each entry's, then each pair's overlap. length is the
// image's, UINT64_MAX where it cannot be told.
std::vector<Problem> find_problems(const ImageHeader &h, uint64_t length);

// One line for each problem but the count (which has its own ERROR line).
void print_problems(FILE *err, const std::vector<Problem> &problems);

// A stretch of the image: kind is "before_header", "header", "part",
// "unused", "overlap" or "past_end"; parts the entries whose bytes lie in it.
struct Stretch {
	const char *kind;
	std::vector<unsigned> parts;
	uint64_t offset, size;
};

// The image from byte 0 to its end and the end of its last part, in
// stretches, in byte order; the header block is a stretch of its own, or
// several where parts overlap it. Where the image is read from a stream
// that began with the header block (from_header), what came before it
// was never had, and has no stretch. Bytes past the end of the image that
// no part claims have none either.
std::vector<Stretch> map_image(const ImageHeader &h, uint64_t length, bool from_header = false);

// Sizes as people read them: 512 B, 7.0 KiB, 1.5 GiB.
std::string human_size(uint64_t n);

// The JSON arrays of the problems and of the map, as a key and its value,
// each after a comma.
void print_json_problems(FILE *out, const std::vector<Problem> &problems);
void print_json_map(FILE *out, const std::vector<Stretch> &map);
