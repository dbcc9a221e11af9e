// The map as a person reads it: on a terminal, a strip of the whole image
// the width of the terminal with its legend, then a row for each stretch,
// all fitting the width; in a pipe, the rows alone, as scripts read them.
#pragma once

#include "layout.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct MapStyle {
	unsigned width; // the terminal's columns, or 80 where there is none
	bool terminal;  // a strip, and bars of block characters
	bool color;     // each part in a colour of its own, strip and bars
};

// Prints the strip (on a terminal), its legend and the rows. length is the
// image's (UINT64_MAX where unknown); holds gives a part's summary, or "".
void print_map(FILE *out, const std::vector<Stretch> &map, uint64_t length, const MapStyle &style,
               const std::vector<std::string> &holds);

// Below the map, the entries it cannot show: those hidden past the count,
// and a count above what the block holds, each line within width (40 at
// least).
void print_hidden(FILE *out, const std::vector<Problem> &problems, unsigned width);
