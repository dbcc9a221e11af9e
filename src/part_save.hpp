// Saving parts: destination names and the part writer.
#pragma once

#include "card_image.hpp"

#include <string>

// Turns the -o text into the name pattern; part is -1 when every part is saved.
std::string resolve_pattern(const char *text, int part);

// True when the pattern asks for nothing but one int, so it may be formatted.
bool pattern_is_safe(const char *pattern);

// The pattern formatted with index, in full. The pattern must be safe.
std::string expand_name(const char *pattern, int index);

// True when a part that part selects (-1: any) would be sent to standard
// output.
bool names_stdout(const char *pattern, int part);

// Copies part index to the file the pattern names, or to standard output for
// "-". Returns 0, or -1 after a message on standard error.
int save_part(const ImageHeader &header, int index, const char *pattern, ImageInput &input);
