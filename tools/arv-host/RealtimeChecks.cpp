#include "RealtimeChecks.h"

#include "CheckSupport.h"
#include "ParameterIds.h"
#include "RealtimeProbe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

using P = arv::Parameter;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSizes[] = { 32, 128, 1024 };

// The VST3 wrapper publishes each parameter under the 31-bit hash of its string ID.
juce::AudioProcessorParameter* parameter (juce::AudioPluginInstance& plugin, P id)
{
    const juce::String vst3Id ((juce::uint32) juce::String (arv::parameterId (id)).hashCode() & 0x7fffffffu);
    for (auto* p : plugin.getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            if (hosted->getParameterID() == vst3Id)
                return p;
    return nullptr;
}

//==============================================================================
/** The host's audio thread: one thread for the whole check, as a host's engine keeps one. While
    started it calls the module with a 16-channel noise mix, one block per block period, and opens
    the probe's window around each call. */
class AudioThread
{
public:
    explicit AudioThread (juce::AudioPluginInstance& p)
        : plugin (p)
        , channels (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()))
    {
        thread = std::thread ([this] { run(); });
    }

    ~AudioThread()
    {
        stop();
        quit = true;
        thread.join();
    }

    /** Message thread: calls the module in blocks of this size from now on; it must be prepared for them. */
    void start (int blockSize)
    {
        const std::lock_guard<std::mutex> hold (control);
        block.setSize (channels, blockSize);
        numCallbacks = 0;
        numNonFinite = 0;
        restartClock = true;
        running = true;
    }

    /** Message thread: returns once no callback runs and none will until the next start. */
    void stop()
    {
        const std::lock_guard<std::mutex> hold (control);
        running = false;
    }

    int callbacks() const noexcept { return numCallbacks.load(); }
    int nonFiniteBlocks() const noexcept { return numNonFinite.load(); }

private:
    void run()
    {
        juce::MidiBuffer midi;
        juce::Random random (24);
        auto next = std::chrono::steady_clock::now();

        while (! quit)
        {
            std::chrono::steady_clock::duration period = std::chrono::milliseconds (2);
            {
                // Held around the callback, outside the probe's window: the host's own business.
                const std::lock_guard<std::mutex> hold (control);
                if (running)
                {
                    callOnce (midi, random);
                    period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
                        std::chrono::duration<double> (block.getNumSamples() / sampleRate));
                }
            }

            // Paced like a sound card, so the module's other threads get the time they would have.
            if (restartClock.exchange (false))
                next = std::chrono::steady_clock::now();
            next += period;
            std::this_thread::sleep_until (next);
        }
    }

    void callOnce (juce::MidiBuffer& midi, juce::Random& random)
    {
        for (int ch = 0; ch < plugin.getTotalNumInputChannels(); ++ch)
            for (int n = 0; n < block.getNumSamples(); ++n)
                block.setSample (ch, n, 0.1f * (random.nextFloat() * 2.0f - 1.0f));

        RealtimeProbe::beginWindow();
        plugin.processBlock (block, midi);
        RealtimeProbe::endWindow();

        bool finite = true;
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < block.getNumSamples(); ++n)
                finite = finite && std::isfinite (block.getSample (ch, n));
        if (! finite)
            ++numNonFinite;
        ++numCallbacks;
    }

    juce::AudioPluginInstance& plugin;
    const int channels;
    juce::AudioBuffer<float> block;
    std::mutex control;
    bool running = false; // guarded by `control`
    std::atomic<bool> quit { false }, restartClock { true };
    std::atomic<int> numCallbacks { 0 }, numNonFinite { 0 };
    std::thread thread;
};

void runMessageLoopFor (double seconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}

//==============================================================================
// The hosted instance's blob is the host wrapper's XML carrying the module's component state in base64.

std::unique_ptr<juce::XmlElement> moduleState (juce::AudioPluginInstance& plugin)
{
    const auto component = arvhost::componentStateOf (plugin);
    return juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) component.getSize());
}

void restoreModuleState (juce::AudioPluginInstance& plugin, const juce::XmlElement& state)
{
    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary (state, component);
    const auto blob = arvhost::hostBlobCarrying (component);
    plugin.setStateInformation (blob.getData(), (int) blob.getSize());
}

//==============================================================================
/** Names the frames of captured stacks: the object each lies in (dladdr) and its function (addr2line,
    which reads the symbol table, so Release builds without debug information still get names). */
class Symbols
{
public:
    struct Frame
    {
        juce::String object, function;
    };

    const Frame& frame (void* address)
    {
        if (auto found = frames.find (address); found != frames.end())
            return found->second;
        resolve ({ address });
        return frames[address];
    }

    void resolve (std::vector<void*> addresses)
    {
        std::map<juce::String, std::vector<std::pair<void*, std::uintptr_t>>> byObject;
        for (auto* a : addresses)
        {
            if (frames.count (a) != 0)
                continue;
            Dl_info info {};
            if (dladdr (a, &info) == 0 || info.dli_fname == nullptr)
            {
                frames[a] = { "?", "?" };
                continue;
            }
            juce::String object (info.dli_fname);
            if (! object.containsChar ('/'))
                object = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
            // A return address points after the call; one byte back lies inside the calling function.
            byObject[object].push_back ({ a, (std::uintptr_t) a - (std::uintptr_t) info.dli_fbase - 1 });
        }

        for (const auto& [object, list] : byObject)
        {
            juce::StringArray command { "addr2line", "-f", "-C", "-e", object };
            for (const auto& entry : list)
                command.add ("0x" + juce::String::toHexString ((juce::int64) entry.second));

            juce::ChildProcess addr2line;
            juce::StringArray lines;
            if (addr2line.start (command))
                lines.addLines (addr2line.readAllProcessOutput());

            const auto name = juce::File (object).getFileName();
            for (size_t i = 0; i < list.size(); ++i)
            {
                const auto function = (int) (2 * i) < lines.size() ? lines[(int) (2 * i)] : juce::String ("??");
                frames[list[i].first] = { name, function };
            }
        }
    }

private:
    std::map<void*, Frame> frames;
};

//==============================================================================
enum class Verdict
{
    juceCallbackLock,
    juceListenerLock,
    threadStorage, // the C runtime setting up a module's thread-local storage on a thread's first use
    failure
};

struct Report
{
    RealtimeProbe::Kind kind;
    juce::String function, chain;
    Verdict verdict;
    std::int64_t count = 0, contended = 0;
};

struct Tally
{
    std::int64_t allocations = 0, locks = 0, waits = 0, contended = 0, failures = 0, juceCallbackLocks = 0, threadStorage = 0;
    std::int64_t hostSide = 0; // calls made by the host tool's own JUCE around the module, not counted
};

bool isPlumbing (const juce::String& function)
{
    return function.startsWith ("juce::CriticalSection::") || function.startsWith ("juce::SpinLock::") ||
           function.startsWith ("juce::GenericScopedLock") || function.startsWith ("std::mutex::") || function.startsWith ("__gthread") ||
           function.startsWith ("operator new") || function.startsWith ("juce::HeapBlock") || function.startsWith ("std::");
}

Verdict judge (const RealtimeProbe::Site& site, const juce::StringArray& runtimeFrames, const juce::String& owner)
{
    // Template functions are printed with their return type first.
    if (site.kind == RealtimeProbe::Kind::lock &&
        owner.fromFirstOccurrenceOf ("juce::", true, false).startsWith ("juce::JuceVST3Component::process"))
        return Verdict::juceCallbackLock;
    // The parameter's own listener list, and the listener list of the AudioProcessorValueTreeState adapter it notifies.
    if (site.kind == RealtimeProbe::Kind::lock &&
        (owner.startsWith ("juce::AudioProcessorParameter::sendValueChangedMessageToListeners") ||
         owner.startsWith ("juce::AudioProcessorValueTreeState::ParameterAdapter::parameterValueChanged")))
        return Verdict::juceListenerLock;

    // glibc allocates a dlopen'ed module's thread-local variables on their first use on each thread; with one
    // audio thread that can happen once per site, never per callback.
    const auto tls =
        std::any_of (runtimeFrames.begin(), runtimeFrames.end(),
                     [] (const juce::String& f) { return f == "__tls_get_addr" || f.startsWith ("_dl_") || f.contains ("tls_get_addr"); });
    if (site.kind == RealtimeProbe::Kind::allocation && tls && site.count == 1)
        return Verdict::threadStorage;
    return Verdict::failure;
}

/** Sorts what the probe saw since the last reset into reports; adds them to `reports` and `tally`. */
void collect (Symbols& symbols, const juce::String& moduleName, std::map<juce::String, Report>& reports,
              std::map<juce::String, Report>& host, Tally& tally)
{
    std::vector<void*> addresses;
    for (int i = 0; i < RealtimeProbe::numSites(); ++i)
    {
        const auto& site = RealtimeProbe::site (i);
        addresses.insert (addresses.end(), site.frames, site.frames + site.numFrames);
    }
    symbols.resolve (addresses);

    for (int i = 0; i < RealtimeProbe::numSites(); ++i)
    {
        const auto& site = RealtimeProbe::site (i);

        // Innermost first: the C runtime's frames up to the module, then the module's own frames.
        juce::StringArray runtime, inModule, hostFrames;
        for (int f = 0; f < site.numFrames; ++f)
        {
            const auto& frame = symbols.frame (site.frames[f]);
            if (frame.object == moduleName)
                inModule.add (frame.function);
            else if (inModule.isEmpty())
                runtime.add (frame.function);
            if (hostFrames.size() < 4 && f > 0)
                hostFrames.add (frame.function.upToFirstOccurrenceOf ("(", false, false));
        }

        const auto key = juce::String (site.function) + " | ";
        if (inModule.isEmpty())
        {
            // Only calls made inside the module's code count; the rest is the host tool around it.
            tally.hostSide += site.count;
            auto& r = host[key + hostFrames.joinIntoString (" <- ")];
            r.kind = site.kind;
            r.function = site.function;
            r.chain = hostFrames.joinIntoString ("\n          <- ");
            r.count += site.count;
            continue;
        }

        // A site is named by its first module frames that are not lock or allocation plumbing.
        juce::StringArray chain;
        for (const auto& f : inModule)
            if (chain.size() < 4 && (chain.size() > 0 || ! isPlumbing (f)))
                chain.add (f.upToFirstOccurrenceOf ("(", false, false));

        const auto verdict = judge (site, runtime, chain[0]);
        auto& r = reports[key + chain.joinIntoString (" <- ")];
        r.kind = site.kind;
        r.function = site.function;
        r.chain = chain.joinIntoString ("\n          <- ");
        r.verdict = verdict;
        r.count += site.count;
        r.contended += site.contended;

        tally.allocations += site.kind == RealtimeProbe::Kind::allocation ? site.count : 0;
        tally.locks += site.kind == RealtimeProbe::Kind::lock ? site.count : 0;
        tally.waits += site.kind == RealtimeProbe::Kind::wait ? site.count : 0;
        tally.contended += site.contended;
        tally.failures += verdict == Verdict::failure ? site.count : 0;
        tally.juceCallbackLocks += verdict == Verdict::juceCallbackLock ? site.count : 0;
        tally.threadStorage += verdict == Verdict::threadStorage ? site.count : 0;
    }

    if (RealtimeProbe::numUnplaced() > 0)
    {
        std::cout << "  (" << RealtimeProbe::numUnplaced() << " calls at sites beyond the probe's table are counted as failures)\n";
        tally.failures += RealtimeProbe::numUnplaced();
    }
}

//==============================================================================
struct Scenario
{
    const char* name;
    std::function<bool (juce::AudioPluginInstance&)> drive; // false: could not do what it should
};

/** Host automation as a sequencer would play it: a new value every 20 ms. */
bool automate (juce::AudioPluginInstance& plugin)
{
    const P ids[] = { P::roomWidthMetres,     P::roomLengthMetres,  P::roomHeightMetres,
                      P::reflectionMixAmount, P::distanceDrrAmount, P::roomPreset };
    std::vector<juce::AudioProcessorParameter*> params;
    for (const auto id : ids)
        if (auto* p = parameter (plugin, id))
            params.push_back (p);
    if (params.size() != std::size (ids))
    {
        std::cout << "FAIL: the module lacks an automated parameter\n";
        return false;
    }

    for (int step = 0; step < 100; ++step)
    {
        const auto phase = (float) step / 100.0f;
        for (size_t i = 0; i + 1 < params.size(); ++i)
            params[i]->setValue (0.5f + 0.4f * std::sin (juce::MathConstants<float>::twoPi * (phase * 3.0f + (float) i / 5.0f)));
        params.back()->setValue ((float) ((step / 25) % 4) / 3.0f);
        runMessageLoopFor (0.02);
    }
    return true;
}

/** A project or preset naming another HRTF set: the module loads it in the background and crossfades to it. */
bool installHrtf (juce::AudioPluginInstance& plugin, const juce::String& path)
{
    auto state = moduleState (plugin);
    if (state == nullptr)
    {
        std::cout << "FAIL: no module state to restore\n";
        return false;
    }
    state->setAttribute ("hrtfFilePath", path);
    restoreModuleState (plugin, *state);

    // The state names the file once it has loaded; its filters reach the audio thread right after and crossfade in.
    const auto limit = juce::Time::getMillisecondCounterHiRes() + 60000.0;
    while (juce::Time::getMillisecondCounterHiRes() < limit)
    {
        runMessageLoopFor (0.05);
        if (auto now = moduleState (plugin); now != nullptr && now->getStringAttribute ("hrtfFilePath") == path)
        {
            runMessageLoopFor (1.0);
            return true;
        }
    }
    std::cout << "FAIL: " << path << " was not installed within 60 s\n";
    return false;
}

void setUpScene (juce::AudioPluginInstance& plugin)
{
    // 9.1.6 with every room path audibly on.
    const std::pair<P, float> settings[] = {
        { P::speakerLayout, 1.0f },
        { P::hrtfOutputEnabled, 1.0f },
        { P::roomModesAmount, 0.6f },
        { P::virtualReverbAmount, 1.0f },
        { P::earlyReflectionsAmount, 1.0f },
        { P::distanceDrrAmount, 1.0f },
        { P::directionalReverbAmount, 1.0f },
        { P::ambientAmount, 1.0f },
        { P::reflectionMixAmount, 0.5f },
        { P::modalDamping, 0.3f },
        { P::roomInfluenceFrequencyHz, 1.0f },
    };
    for (const auto& [id, value] : settings)
        if (auto* p = parameter (plugin, id))
            p->setValueNotifyingHost (value);
    runMessageLoopFor (0.1);
}
} // namespace

int checkRealtime (juce::AudioPluginInstance& plugin, const juce::File& moduleBinary, const juce::StringArray& sofaFiles)
{
    if (! RealtimeProbe::prime())
    {
        std::cout << "The real-time probe is not built into this host tool (sanitizer build); nothing checked.\n";
        return 0;
    }

    setUpScene (plugin);
    if (plugin.getTotalNumInputChannels() != 16)
    {
        std::cout << "FAIL: 16 inputs expected for 9.1.6, the module has " << plugin.getTotalNumInputChannels() << "\n";
        return 1;
    }

    Symbols symbols;
    std::map<juce::String, Report> reports, host;
    Tally total;
    int problems = 0, sofaTurn = 0;

    const Scenario scenarios[] = {
        { "start", [] (auto&) { return runMessageLoopFor (1.5), true; } },
        { "steady", [] (auto&) { return runMessageLoopFor (1.0), true; } },
        { "automation", automate },
        { "new HRTF", [&] (auto& p) { return installHrtf (p, sofaFiles[sofaTurn++ % sofaFiles.size()]); } },
    };

    std::cout << "Audio thread inside the module's process, 9.1.6, every room path on, " << sampleRate << " Hz:\n"
              << "block  scenario      callbacks  allocations  locks  waits\n";

    AudioThread audio (plugin);
    for (const auto blockSize : blockSizes)
    {
        plugin.releaseResources();
        plugin.setRateAndBufferSizeDetails (sampleRate, blockSize);
        plugin.prepareToPlay (sampleRate, blockSize);

        for (const auto& scenario : scenarios)
        {
            RealtimeProbe::reset();
            audio.start (blockSize);
            problems += scenario.drive (plugin) ? 0 : 1;
            audio.stop();
            const auto callbacks = audio.callbacks();

            Tally tally;
            collect (symbols, moduleBinary.getFileName(), reports, host, tally);
            std::cout << juce::String (blockSize).paddedLeft (' ', 5) << "  " << juce::String (scenario.name).paddedRight (' ', 12)
                      << juce::String (callbacks).paddedLeft (' ', 11) << juce::String (tally.allocations).paddedLeft (' ', 13)
                      << juce::String (tally.locks).paddedLeft (' ', 7) << juce::String (tally.waits).paddedLeft (' ', 7) << "\n";

            // Every callback takes the wrapper's callback lock: a check that sees none of them sees nothing.
            if (tally.juceCallbackLocks < callbacks)
            {
                std::cout << "FAIL: " << tally.juceCallbackLocks << " callback locks seen in " << callbacks
                          << " callbacks: the probe does not see into the module\n";
                ++problems;
            }
            if (audio.nonFiniteBlocks() > 0)
            {
                std::cout << "FAIL: " << audio.nonFiniteBlocks() << " blocks with non-finite output\n";
                ++problems;
            }

            total.allocations += tally.allocations;
            total.locks += tally.locks;
            total.waits += tally.waits;
            total.contended += tally.contended;
            total.failures += tally.failures;
            total.hostSide += tally.hostSide;
            total.threadStorage += tally.threadStorage;
        }
    }
    plugin.releaseResources();

    std::cout << "\nWhere they come from (innermost module frame first):\n";
    for (const auto& [key, r] : reports)
    {
        const char* what = r.verdict == Verdict::juceCallbackLock   ? "JUCE's callback lock: reported"
                           : r.verdict == Verdict::juceListenerLock ? "JUCE's parameter-listener lock: reported"
                           : r.verdict == Verdict::threadStorage    ? "thread-local storage set up on the thread's first call: reported"
                                                                    : "FAIL";
        std::cout << "  " << r.count << " x " << r.function << (r.contended > 0 ? ", " + juce::String (r.contended) + " contended" : "")
                  << "  [" << what << "]\n          " << r.chain << "\n";
    }
    if (! host.empty())
    {
        std::cout << "The host tool's own calls around the module (not counted), " << total.hostSide << " in all:\n";
        for (const auto& [key, r] : host)
            std::cout << "  " << r.count << " x " << r.function << "\n          " << r.chain << "\n";
    }

    const bool ok = total.failures == 0 && problems == 0;
    std::cout << "\nTotal: " << total.allocations << " allocations (" << total.threadStorage << " of them thread-local storage set-up), "
              << total.locks << " locks (" << total.contended << " contended), " << total.waits << " waits.\n"
              << (ok ? "Real-time check passed: no allocation, no wait and no lock of ours on the audio thread.\n"
                     : "FAIL: the audio thread allocates, waits or locks inside the module.\n");
    return ok ? 0 : 1;
}
