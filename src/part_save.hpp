// Saving parts: destination names and the part writer.
#pragma once

#include "card_image.hpp"
#include "copy.hpp"

#include <map>
#include <string>
#include <vector>

// Turns the -o text into the name pattern; part is -1 when every part is saved.
std::string resolve_pattern(const char *text, int part);

// True when the pattern asks for nothing but one int, so it may be formatted.
bool pattern_is_safe(const char *pattern);

// The pattern formatted with index, in full. The pattern must be safe.
std::string expand_name(const char *pattern, int index);

// True when a part that part selects (-1: any) would be sent to standard
// output.
bool names_stdout(const char *pattern, int part);

// Refuses, with its message, a standard output that is the input image, as
// cat refuses an output that is its input: the report would land in it.
bool refuse_stdout(const ImageInput &in);

// Which file a destination name is: names of one file (links, "..",
// symlinks; for a file yet to be made, names of its directory) have one
// key, and standard output ("-") has that of the file it is. Empty for a
// symlink to nothing, which is never written through. Taken before the run
// makes any file, so that what it makes changes no key.
std::string destination_key(const std::string &name);
std::map<std::string, std::string> destination_keys(const std::vector<std::string> &names);

// Where a part's bytes go: a file opened for them, or standard output.
struct Destination {
	Sink sink;
	bool created; // a regular file this run created or emptied
};

// Opens the destination name ("-": standard output) for a part's bytes: a
// file is created or emptied, and guarded until it is closed, but the input
// is never opened. Returns 0, or -1 after a message on standard error.
int open_destination(const std::string &name, const ImageInput &in, Destination &d);

// Ends the writing of a part to d, whose outcome was err: a file made or
// emptied for a part that failed is emptied, a file is closed (standard
// output stays open), and a failure, err or the close's, told. Returns it.
int close_destination(Destination &d, const ImageInput &in, int err);

// Copies part index of an image file read in place to the file name ("-":
// standard output), showing tap (when given) the bytes as they go. Returns
// 0, or -1 after a message on standard error.
int save_part(const ImageHeader &header, int index, const std::string &name, ImageInput &input,
              Tap *tap = nullptr);

// Shows tap the rest of part index of an image file read in place, the
// bytes after those it was shown already. Returns 0, copy_short where the
// image ends first, or the errno of a read that failed.
int show_part(const ImageHeader &header, int index, const ImageInput &in, Tap &tap);

// Empties the file name, where a part found damaged after its save went:
// part bytes that went to standard output are gone.
void empty_saved(const std::string &name, const ImageInput &in);

// An error of a part's reading as it is told: a decoded image that ends
// early was cut by its decoder (decode_broken), not by its end.
int part_error(const ImageInput &in, int err);

// The image's length: a file's size; a stream, compressed or not, is read
// on to its end for it. UINT64_MAX where it cannot be told (a stream that
// began with the header block).
uint64_t image_length(ImageInput &in);

// Tells of a part of in that could not be saved or read, in one line.
void report_part_error(const ImageInput &in, int err);
