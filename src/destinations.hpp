// The files a run saves parts to. A confined run opens them all before it is
// confined, so that it can make no file at all once it reads the image; a
// process of their own removes, when the run ends however it ends, each one
// the run made but never reached.
#pragma once

#include "card_image.hpp"
#include "sandbox.hpp"

#include <string>
#include <vector>

// Opens every destination named (but standard output, "-"): an existing
// file as it is, to be emptied only when its part comes, a new one created
// empty; one that cannot be opened keeps its errno, told when its part
// comes; the input is never opened. Their descriptors are put in one
// aligned block, and plan says where, and which helper the run waits for.
// Returns false, having opened and left nothing, where the block or the
// helper cannot be had: the run then opens each destination as its part
// comes.
bool destinations_open_early(const std::vector<std::string> &names, const ImageInput &in,
                             SandboxPlan &plan);

// The descriptor to save a part to name, which is not "-": opened early
// and now emptied and rewound where it is a regular file, else opened now,
// created or emptied. created says whether the file holds nothing of its
// own now. Returns the descriptor, or -1 with errno set.
int destination_take(const std::string &name, bool &created);

// A part's writing to fd is done: fd is closed, or a copy of it where it
// stays open for the run, which reports what closing it would. Returns 0 or
// the errno of a failed close.
int destination_done(int fd);

// Empties the regular file name was saved to, unless it is the input.
void destination_empty(const std::string &name, const ImageInput &in);

// Lets the helper remove what was made but never reached, and waits until
// it has. Safe in a signal handler; does nothing the second time.
void destinations_end();
