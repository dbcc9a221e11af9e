// Saving parts: destination names and the part writer.
#pragma once

#include "card_image.hpp"
#include "copy.hpp"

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

// Copies part index to the file the pattern names, or to standard output for
// "-", showing tap (when given) the bytes as they go. Returns 0, or -1 after
// a message on standard error.
int save_part(const ImageHeader &header, int index, const char *pattern, ImageInput &input,
              Tap *tap = nullptr);

// Empties the file part index was saved to, found damaged after the save:
// part bytes that went to standard output are gone.
void empty_saved(int index, const char *pattern, const ImageInput &in);

// What became of one of the parts save_shared copies: err is 0, or as
// pass_part returns it; failed when its save failed, which a line has told.
struct Shared {
	int err;
	bool failed;
};

// What save_shared does with each part's bytes.
enum class SharedSave { no, yes, tell_only };

// Parts of a stream that overlap, read in one pass over their bytes, in
// byte order: each saved to its file where saving[k] is yes, and shown to
// its tap where it has one (taps[k] for parts[k]). A part fails alone: its
// file is emptied and, where saving[k] is yes or tell_only, one line tells
// why, held in said[k]. None may be standard output.
std::vector<Shared> save_shared(const ImageHeader &header, const std::vector<unsigned> &parts,
                                const char *pattern, ImageInput &in, const std::vector<Tap *> &taps,
                                const std::vector<SharedSave> &saving,
                                const std::vector<std::string *> &said);

// Shows tap the rest of part index, the bytes after those it was shown
// already, without saving them: a file is read where the part lies, a
// stream is read on. Returns 0 once tap has been shown the whole part,
// copy_short when the image ends first, decode_broken when its decoding
// does, ESPIPE when some of its bytes went by unseen, or the errno of a
// read that failed.
int pass_part(const ImageHeader &header, int index, ImageInput &in, Tap &tap);

// The image's length: a file's size; a stream, compressed or not, is read
// on to its end for it. UINT64_MAX where it cannot be told (a stream that
// began with the header block).
uint64_t image_length(ImageInput &in);

// Tells of a part of in that could not be saved or read, in one line.
void report_part_error(const ImageInput &in, int err);
