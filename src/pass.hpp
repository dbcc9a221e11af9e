// The pass over the image: one sweep that gives every selected part the
// bytes it covers, for its destination, its digests and its namer, and
// lists the parts in table order.
#pragma once

#include "card_image.hpp"
#include "digest.hpp"
#include "identify.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What a pass is asked to do with each selected part.
struct PassSettings {
	int part = -1;          // the part selected, or -1 for every part
	bool save = false;      // save each to the file pattern names
	std::string pattern;    // as resolve_pattern gives it
	bool hash = false;      // the run's digests of each, for its listing
	Namer *namer = nullptr; // names each, for its listing, where given
	// Parts of a file worked on at once, at most. Where parts are named,
	// each worker names with a namer of its own, from a descriptor of its
	// own (libblkid seeks the descriptor it reads): namers and image_fds,
	// one of each for each worker; image_fd, -1 for the input's own.
	unsigned jobs = 1;
	std::vector<Namer *> namers;
	std::vector<int> image_fds;
	int image_fd = -1;
	// Each destination's key (destination_key), taken before the run made
	// any file; a name not in it is keyed when the pass begins.
	std::map<std::string, std::string> keys;
};

// What the listing of a part says beyond its entry, learned on the way.
struct Findings {
	std::optional<Content> content;
	std::vector<DigestValue> digests; // each asked for, or none
	bool whole = false; // every byte of the part was read (and saved, where asked)
};

// A part's findings, held until what the format checks has been checked.
struct Held {
	unsigned i;
	Findings f;
	bool read;            // its bytes were read, saved or not
	std::string said;     // its message lines, told after its listing
	std::string saved_to; // the file its bytes stay in, where saved
};

// Lists part i with what was found of it.
using ListPart = std::function<void(unsigned i, const Findings &f)>;

// Takes every selected part: saved, read for its findings, and listed in
// table order, each listing followed by the part's messages. Where hold
// asks it, the listings are returned instead, in table order, to be listed
// once what they wait for is in.
std::vector<Held> pass_over(const ImageHeader &h, ImageInput &in, const PassSettings &s, bool hold,
                            const ListPart &list);

// A compressed image is known sound only as far as its checks have passed
// (sound, the first byte they do not cover), which may be at its very end:
// every held part read with bytes past that is a failed part, told with
// the library's text (why) in table order, its file emptied, and to be
// listed with no digest and no name. Returns how many parts failed.
unsigned check_held(const ImageHeader &h, const ImageInput &in, std::vector<Held> &held,
                    uint64_t sound, const std::string &why);

// The bytes of the selected parts (part as in PassSettings), and how many
// they are, for the progress line. A stream is read once: a byte parts
// share is one byte of its pass.
uint64_t pass_bytes(const ImageHeader &h, const ImageInput &in, int part, unsigned &count);
