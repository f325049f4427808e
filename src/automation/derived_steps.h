#pragma once
// The derived-table steps of a CSV target at the same time. Each step reads and writes its own
// files, so with several workers they overlap; the main log still reads as if they had run one
// after another: the first step logs as it goes, every later one into a log of its own that is put
// on the main log once all the steps before it are done and logged.
#include <functional>
#include <string>
#include <vector>

namespace derivedsteps {

struct Step {
    // What the run calls the step when it fails.
    std::string name;
    // Does the step's work and logs its lines; true when it did all its work.
    std::function<bool()> run;
    // An earlier step (its index) whose files this one rewrites or reads: it starts only after
    // that one has ended. Negative: none.
    int after = -1;
};

// Runs the steps with at most `threads` of them at once (one: in order, on the calling thread)
// and gives the names of those that failed, in step order. Steps run this way may run steps of
// their own the same way: their lines join the calling step's in order. An exception a step lets escape is
// thrown again once every started step has ended, after the lines of the steps before it.
std::vector<std::string> run(std::vector<Step> const& steps, int threads);

// From now on the allocator gives blocks of a megabyte or more (the steps' record lists and read
// buffers) their own mappings, returned to the system as soon as they are freed. Otherwise, once
// such a block is freed, the allocator raises the size it maps and keeps later ones in the arena of
// the thread that made them, where the steps running on other threads cannot use them.
void mapLargeBlocks();

}  // namespace derivedsteps
