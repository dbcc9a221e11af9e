// The files a run saves parts to. A confined run opens them all before it is
// confined, so that it can make no file at all once it reads the image; a
// process of their own, confined too, removes, when the run ends however it
// ends, each one the run made but never reached and nobody else opened.
#pragma once

#include "card_image.hpp"
#include "sandbox.hpp"

#include <string>
#include <vector>

// Opens every destination named (but standard output, "-"): an existing
// file as it is, to be emptied only when its part comes (waiting, where
// another run made it and holds it, until that run's helper lets it go), a
// new one created empty; one that cannot be opened (a symlink to nothing
// among them) keeps its errno, told when its part comes; the input is never
// opened. Their descriptors are put in one aligned block, and plan says
// where, and which helper the run waits for. Returns false, having opened
// and left nothing, where the block or the helper cannot be had: the run
// then opens each destination as its part comes.
bool destinations_open_early(const std::vector<std::string> &names, const ImageInput &in,
                             SandboxPlan &plan);

// Where destinations are opened as their parts come: a block is kept free
// for their descriptors, and plan says where. Returns false where there is
// none.
bool destinations_later(SandboxPlan &plan);

// The descriptor to save a part to name, which is not "-": opened early
// and now emptied and rewound where it is a regular file, else opened now,
// created or emptied. created says whether the file holds nothing of its
// own now. Returns the descriptor, or -1 with errno set.
int destination_take(const std::string &name, bool &created);

// A part's writing to fd is done: fd is closed, or a copy of it where it
// stays open for the run, which reports what closing it would. Returns 0,
// or the errno of a failed close, the file being then emptied (a regular
// file: one this run created or emptied).
int destination_done(int fd);

// Empties the regular file name was saved to, unless it is the input.
void destination_empty(const std::string &name, const ImageInput &in);

// Lets the helper remove what was made but never reached, and waits until
// it has: it ends on being told, or on the run's end, whatever else the run
// has done. Safe in a signal handler; does nothing the second time.
void destinations_end();
