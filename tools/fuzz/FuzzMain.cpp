// A fuzzer of our own for the inputs that come from outside: plug-in states, preset files and SOFA files.
// Built with the sanitizers of the build it is part of; mutates a small corpus of inputs the plug-in and the
// tests write, keeps inputs that make the code under test do something new, and saves any input that crashes
// it, trips a sanitizer, breaks a property or hangs.

#include "FuzzTargets.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define ARV_FUZZ_SANITIZED 1
#else
#define ARV_FUZZ_SANITIZED 0
#endif

namespace
{
using arvfuzz::Bytes;
using Clock = std::chrono::steady_clock;

// What a crash report needs, set before each input runs; read from the crash handlers.
std::atomic<const Bytes*> currentInput { nullptr };
char findingsFolder[4096] = ".";
std::atomic<std::int64_t> inputStartedMs { -1 };

std::uint64_t hashOf (const Bytes& bytes)
{
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    for (auto b : bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

/** Writes the input at hand as <folder>/<kind>-<hash>.bin with plain system calls (it may run in a signal handler). */
void saveCurrentInput (const char* kind)
{
    const auto* input = currentInput.load();
    if (input == nullptr)
        return;
    char path[4200];
    std::snprintf (path, sizeof (path), "%s/%s-%016llx.bin", findingsFolder, kind, (unsigned long long) hashOf (*input));
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    auto ignored = ::write (fd, input->data(), input->size());
    (void) ignored;
    ::close (fd);
    const char note[] = "\nThe input is saved in the findings folder above.\n";
    ignored = ::write (2, note, sizeof (note) - 1);
}

#if ARV_FUZZ_SANITIZED
void onSanitizerDeath() { saveCurrentInput ("crash"); }
#endif

void onFatalSignal (int signal)
{
    saveCurrentInput ("crash");
    ::signal (signal, SIG_DFL);
    ::raise (signal);
}

void installCrashHandlers()
{
#if ARV_FUZZ_SANITIZED
    // The sanitizers report first (stack overflows and aborts included, with handle_abort=1), then call this.
    __sanitizer_set_death_callback (onSanitizerDeath);
#else
    static char alternateStack[1 << 16];
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof (alternateStack);
    ::sigaltstack (&stack, nullptr);
    struct sigaction action
    {
    };
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK;
    for (int s : { SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL })
        ::sigaction (s, &action, nullptr);
#endif
}

/** An input that runs longer than this is a hang: the host's message thread would freeze on it. */
void watchForHangs (int limitMs)
{
    std::thread (
        [limitMs]
        {
            for (;;)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (250));
                const auto started = inputStartedMs.load();
                const auto now = (std::int64_t) juce::Time::getMillisecondCounter();
                if (started >= 0 && now - started > limitMs)
                {
                    std::cerr << "HANG: one input ran for more than " << limitMs << " ms" << std::endl;
                    saveCurrentInput ("hang");
                    std::_Exit (3);
                }
            }
        })
        .detach();
}

Bytes readFile (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    const auto* data = static_cast<const std::uint8_t*> (block.getData());
    return { data, data + block.getSize() };
}

// Inputs that outlast this in a child process are counted as hangs; in-process, the watchdog's limit ends the run.
constexpr int isolatedHangMs = 5000;
constexpr int inProcessHangMs = 20000;
const std::string hangSignature = "(hang)";

std::string runInProcess (const arvfuzz::Target& target, const Bytes& input)
{
    currentInput = &input;
    inputStartedMs = (std::int64_t) juce::Time::getMillisecondCounter();
    auto signature = target.run (input);
    inputStartedMs = -1;
    currentInput = nullptr;
    return signature;
}

/** Runs the input in a child; a child that dies has reported (and saved the input) itself, and ends the run. */
std::string runIsolated (const arvfuzz::Target& target, const Bytes& input)
{
    int channel[2];
    if (::pipe (channel) != 0)
        arvfuzz::fail ("no pipe for a child");

    const auto child = ::fork();
    if (child == 0)
    {
        ::close (channel[0]);
        currentInput = &input;
        const auto signature = target.run (input);
        auto ignored = ::write (channel[1], signature.data(), signature.size());
        (void) ignored;
        ::_exit (0);
    }
    ::close (channel[1]);

    // The child's end of the pipe closes when it ends: wait for that, at most the hang limit.
    std::string signature;
    const auto deadline = Clock::now() + std::chrono::milliseconds (isolatedHangMs);
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        pollfd wait { channel[0], POLLIN, 0 };
        if (left <= 0 || ::poll (&wait, 1, (int) left) == 0)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, nullptr, 0);
            ::close (channel[0]);
            currentInput = &input;
            saveCurrentInput ("hang");
            currentInput = nullptr;
            return hangSignature;
        }

        char buffer[256];
        const auto n = ::read (channel[0], buffer, sizeof (buffer));
        if (n > 0)
            signature.append (buffer, (size_t) n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close (channel[0]);

    int status = 0;
    ::waitpid (child, &status, 0);

    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
        currentInput = &input;
        saveCurrentInput ("crash");
        std::cerr << "The input ended its process ("
                  << (WIFSIGNALED (status) ? "signal " + std::to_string (WTERMSIG (status))
                                           : "exit status " + std::to_string (WEXITSTATUS (status)))
                  << ")" << std::endl;
        std::_Exit (1);
    }
    return signature;
}

std::string runOne (const arvfuzz::Target& target, const Bytes& input)
{
    return target.isolated ? runIsolated (target, input) : runInProcess (target, input);
}

int usage()
{
    std::cout << "usage: arv-fuzz <state|preset|sofa> [--seconds N] [--seed N] [--findings DIR] [--replay FILE_OR_DIR...]\n"
                 "  mutates the target's seed inputs for N seconds (default 60); a crash, sanitizer report, broken property\n"
                 "  or hang saves the input in DIR (default: the current folder) and ends the run with a failure.\n"
                 "  --replay runs the given inputs (or every file in the given folders) once each instead.\n";
    return 2;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    if (args.isEmpty())
        return usage();

    const auto option = [&args] (const char* name, const juce::String& fallback)
    {
        const auto at = args.indexOf (name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
    };
    const auto seconds = option ("--seconds", "60").getDoubleValue();
    const auto seed = (std::uint64_t) option ("--seed", juce::String (juce::Time::currentTimeMillis())).getLargeIntValue();
    const auto findings = juce::File::getCurrentWorkingDirectory().getChildFile (option ("--findings", "."));
    findings.createDirectory();
    std::strncpy (findingsFolder, findings.getFullPathName().toRawUTF8(), sizeof (findingsFolder) - 1);

    const auto name = args[0];
    const auto target = name == "state"    ? arvfuzz::stateTarget()
                        : name == "preset" ? arvfuzz::presetTarget()
                        : name == "sofa"   ? arvfuzz::sofaTarget()
                                           : arvfuzz::Target {};
    if (target.run == nullptr)
        return usage();

    installCrashHandlers();
    watchForHangs (inProcessHangMs);

    const auto replayAt = args.indexOf ("--replay");
    if (replayAt >= 0)
    {
        int count = 0;
        for (int i = replayAt + 1; i < args.size() && ! args[i].startsWith ("--"); ++i)
        {
            const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (args[i]);
            auto files = path.isDirectory() ? path.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false)
                                            : juce::Array<juce::File> { path };
            files.sort();
            for (const auto& file : files)
            {
                const auto input = readFile (file);
                const auto signature = runOne (target, input);
                if (signature == hangSignature)
                {
                    std::cout << file.getFileName() << ": hangs" << std::endl;
                    return 1;
                }
                std::cout << file.getFileName() << ": " << signature << "\n";
                ++count;
            }
        }
        std::cout << name << ": " << count << " inputs replayed, none failed\n";
        return 0;
    }

    arvfuzz::Mutator mutator (seed, target.dictionary, 1 << 20);
    std::vector<Bytes> corpus = target.seeds();
    std::set<std::string> signatures;
    for (const auto& input : corpus)
        signatures.insert (runOne (target, input));

    const auto start = Clock::now();
    const auto elapsed = [&start] { return std::chrono::duration<double> (Clock::now() - start).count(); };
    std::size_t runs = 0, corpusBytes = 0, hangs = 0;

    while (elapsed() < seconds)
    {
        const auto& base = corpus[mutator.below (corpus.size())];
        const auto& other = corpus[mutator.below (corpus.size())];

        // Mostly the payload, wrapped again, so that mutations reach the parser and not only the framing.
        Bytes input, payload;
        if (target.unwrap != nullptr && mutator.below (4) != 0 && target.unwrap (base, payload))
            input = target.wrap (mutator.mutate (payload, other));
        else
            input = mutator.mutate (base, other);

        const auto signature = runOne (target, input);
        ++runs;

        if (signature == hangSignature)
        {
            ++hangs;
            continue;
        }

        if (signatures.insert (signature).second && corpus.size() < 512 && corpusBytes + input.size() < (64u << 20))
        {
            corpusBytes += input.size();
            corpus.push_back (std::move (input));
        }
    }

    std::cout << name << ": " << runs << " inputs in " << juce::String (elapsed(), 1) << " s (" << juce::String (runs / elapsed(), 0)
              << " per second), seed " << (unsigned long long) seed << ", " << signatures.size() << " behaviours, corpus of "
              << corpus.size() << "; no crash, no sanitizer report, no broken property";
    if (hangs > 0)
        std::cout << "; " << hangs << " inputs hung the code under test for more than " << isolatedHangMs / 1000
                  << " s (kept as hang-*.bin in " << findingsFolder << ")";
    std::cout << "\n";
    return 0;
}
