#pragma once

#include "Mutator.h"

#include <functional>
#include <string>
#include <vector>

namespace arvfuzz
{
/**
    One entry point under test. run() hands it an input as a host, a user or a file would, checks what must hold
    whatever the input (a failure calls fail(), which ends the process so the input is kept), and returns a short
    signature of what the code did with it: inputs with a signature not seen before join the corpus.
*/
struct Target
{
    std::string name;
    std::vector<std::string> dictionary;
    std::function<std::vector<Bytes>()> seeds;
    std::function<std::string (const Bytes&)> run;

    /** Optional: the part of an input worth mutating (the XML text of a blob) and how it is wrapped again, so that
        most mutations reach the parser instead of breaking the framing. */
    std::function<bool (const Bytes&, Bytes& payload)> unwrap;
    std::function<Bytes (const Bytes&)> wrap;

    /** Each input runs in a child process of its own, so that one that hangs code outside this project (a library
        that cannot be stopped) is counted and the run goes on. */
    bool isolated = false;
};

/** The plug-in state as a host restores it, and the host wrapper's own section of it. */
Target stateTarget();

/** Preset files as the window's Load button reads them, and saved again. */
Target presetTarget();

/** SOFA files as the HRTF loader reads them. */
Target sofaTarget();

/** Ends the process after reporting a broken property, so that the input at hand is kept. */
[[noreturn]] void fail (const std::string& what);
} // namespace arvfuzz
