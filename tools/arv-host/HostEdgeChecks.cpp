/*
 * Runs four edge-case sessions on fresh instances from the factory; each check prepares, plays and
 * releases its own instances. play feeds a per-channel tone in host blocks and pumps the message
 * loop about every 10 ms of audio so the module's asynchronous work interleaves with processing,
 * and expectPlayed turns its result into findings. withModuleState rewrites the module's XML
 * inside the host wrapper's blob so a restored state can name an HRTF file. All four checks report
 * into one Findings, run in a fixed order by checkHostEdges.
 */
#include "HostEdgeChecks.h"

#include "CheckSupport.h"

#include <cmath>
#include <iostream>

namespace
{
using arvhost::Findings;
using arvhost::findParameter;

/** A host automation move: reaches the module with the next processed block. */
void setParameter (juce::AudioPluginInstance& plugin, const char* id, float normalised)
{
    // When findParameter gives nothing, the move is skipped without a finding.
    if (auto* p = findParameter (plugin, id))
        p->setValue (normalised);
}

// The first count buses become mono and the rest disabled. Success needs both the layout accepted
// and exactly count input channels afterwards, so a layout the instance quietly alters counts as a
// refusal.
bool enableInputBuses (juce::AudioPluginInstance& plugin, int count)
{
    auto layout = plugin.getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = i < count ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::disabled();
    return plugin.setBusesLayout (layout) && plugin.getTotalNumInputChannels() == count;
}

void prepare (juce::AudioPluginInstance& plugin, double rate, int announced)
{
    // The rate and block size are announced before prepareToPlay, in the order a host uses.
    plugin.setRateAndBufferSizeDetails (rate, announced);
    plugin.prepareToPlay (rate, announced);
}

/** What came out of a stretch of host blocks. */
struct Played
{
    bool finite = true;
    // Only finite samples feed the peak, so a NaN shows up in finite and not as a huge peak.
    float peak = 0.0f;
};

/** Plays `totalSamples` of a tone on every enabled input in host blocks of `hostBlock` samples, running the
    message loop between blocks as a host's UI thread would, so the module's asynchronous updates interleave. */
Played play (juce::AudioPluginInstance& plugin, int hostBlock, int totalSamples, double rate)
{
    const auto inputs = plugin.getTotalNumInputChannels();
    const auto channels = juce::jmax (inputs, plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> block (channels, hostBlock);
    juce::MidiBuffer midi;
    Played played;
    // Ten milliseconds of audio per pump, at least one sample: 480 samples at 48 kHz.
    const auto samplesPerPump = juce::jmax (1, (int) (0.01 * rate));
    int sinceLastPump = 0;

    // Whole blocks only: a total that is not a multiple of hostBlock overshoots by the last block,
    // while every table entry here divides evenly (4200 = 600 × 7).
    for (int done = 0; done < totalSamples; done += hostBlock)
    {
        // Cleared so channels beyond the inputs enter the block silent.
        block.clear();
        for (int ch = 0; ch < inputs; ++ch)
        {
            // Channel ch plays 220 × (ch + 1) Hz; the phase comes from the absolute sample index
            // done + n, so the tone runs on unbroken across blocks.
            const auto cyclesPerSample = 220.0 * (ch + 1) / rate;
            for (int n = 0; n < hostBlock; ++n)
                block.setSample (ch, n, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * cyclesPerSample * (done + n)));
        }

        plugin.processBlock (block, midi);

        // Only the first two output channels are measured.
        for (int ch = 0; ch < juce::jmin (2, block.getNumChannels()); ++ch)
            for (int n = 0; n < hostBlock; ++n)
            {
                const auto v = block.getSample (ch, n);
                played.finite = played.finite && std::isfinite (v);
                if (std::isfinite (v))
                    played.peak = juce::jmax (played.peak, std::abs (v));
            }

        sinceLastPump += hostBlock;
        // With 1-sample blocks at 48 kHz this pumps every 480 blocks; with 4096-sample blocks it
        // pumps after every block.
        if (sinceLastPump >= samplesPerPump)
        {
            // Dispatches pending messages for about one millisecond before the next block.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            sinceLastPump = 0;
        }
    }
    return played;
}

void expectPlayed (Findings& f, const Played& played, const juce::String& what)
{
    f.expect (played.finite, what + ": non-finite output sample");
    // A tone on the inputs must come out somewhere: silence means the block was dropped or blanked.
    f.expect (played.peak > 1.0e-3f, what + ": output peak " + juce::String (played.peak, 6) + " is silence");
    std::cout << "  " << what << ": peak " << juce::String (played.peak, 4) << (played.finite ? "" : ", NON-FINITE") << "\n";
}

//==============================================================================
juce::MemoryBlock stateOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock blob;
    plugin.getStateInformation (blob);
    return blob;
}

/** The host blob with the module's own state edited: the host wrapper's XML carries the module's blob
    ("VC2!" + XML) in base64 as its component state. */
juce::MemoryBlock withModuleState (const juce::MemoryBlock& hostBlob, const std::function<void (juce::XmlElement&)>& edit)
{
    // Any step that fails to parse returns an empty block, which the destruction check treats as
    // no state to restore.
    auto head = juce::AudioProcessor::getXmlFromBinary (hostBlob.getData(), (int) hostBlob.getSize());
    if (head == nullptr)
        return {};
    auto* component = head->getChildByName ("IComponent");
    if (component == nullptr)
        return {};

    juce::MemoryBlock moduleBlob;
    // The component state is the base64 text inside the IComponent element.
    moduleBlob.fromBase64Encoding (component->getAllSubText());
    auto state = juce::AudioProcessor::getXmlFromBinary (moduleBlob.getData(), (int) moduleBlob.getSize());
    if (state == nullptr)
        return {};
    edit (*state);

    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*state, edited);
    // The old text is removed first so the element carries only the re-encoded edited state.
    component->deleteAllTextElements();
    component->addTextElement (edited.toBase64Encoding());

    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*head, result);
    return result;
}

//==============================================================================
void checkBlockSizes (const InstanceFactory& create, Findings& f)
{
    constexpr double rate = 48000.0;
    constexpr int announced = 512;

    // Longer than announced: offline bounces and freewheeling exports send such blocks.
    struct HostBlock
    {
        int samples;
        int totalSamples;
    };
    // Sizes of 1, 7 (odd), the announced size, twice and eight times it; the totals are 2048,
    // 4200, 12288, 12288 and 16384 samples.
    const HostBlock blocks[] = {
        { 1, 2048 },
        { 7, 7 * 600 },
        { announced, announced * 24 },
        { 2 * announced, 2 * announced * 12 },
        { 8 * announced, 8 * announced * 4 },
    };

    // One and then all sixteen input buses, each on a fresh instance.
    for (const auto buses : { 1, 16 })
    {
        auto plugin = create();
        if (plugin == nullptr)
        {
            f.expect (false, "no instance for the block-size check");
            return;
        }
        // The layout is set before the prepare, so the prepare sees the final channel count.
        f.expect (enableInputBuses (*plugin, buses), juce::String (buses) + " enabled input buses accepted");
        prepare (*plugin, rate, announced);

        // All block sizes play through the same prepared instance, with no prepare in between.
        for (const auto& b : blocks)
        {
            const auto what = juce::String (buses) + (buses == 1 ? " input bus, " : " input buses, ") + juce::String (b.samples) +
                              "-sample host blocks (announced " + juce::String (announced) + ")";
            expectPlayed (f, play (*plugin, b.samples, b.totalSamples, rate), what);
        }

        plugin->releaseResources();
    }
}

void checkNonRealtime (const InstanceFactory& create, Findings& f)
{
    constexpr double rate = 44100.0;
    constexpr int announced = 256;
    auto plugin = create();
    if (plugin == nullptr)
        return f.expect (false, "no instance for the offline check");

    prepare (*plugin, rate, announced);
    expectPlayed (f, play (*plugin, announced, announced * 16, rate), "realtime before offline");

    // An offline bounce: the mode arrives with each block first, then with a new processing setup.
    plugin->setNonRealtime (true);
    // Offline mode is set but the instance is still in its realtime preparation.
    expectPlayed (f, play (*plugin, announced, announced * 16, rate), "offline blocks in a realtime setup");
    plugin->releaseResources();
    // Release and prepare while offline, so the new setup is an offline one.
    prepare (*plugin, rate, announced);
    expectPlayed (f, play (*plugin, announced, announced * 32, rate), "offline setup");

    plugin->setNonRealtime (false);
    // Back to realtime within the offline setup, then a fresh realtime setup below.
    expectPlayed (f, play (*plugin, announced, announced * 16, rate), "realtime blocks after offline");
    plugin->releaseResources();
    prepare (*plugin, rate, announced);
    expectPlayed (f, play (*plugin, announced, announced * 16, rate), "realtime setup after offline");
    plugin->releaseResources();
}

void checkPrepareCycles (const InstanceFactory& create, Findings& f)
{
    auto plugin = create();
    if (plugin == nullptr)
        return f.expect (false, "no instance for the prepare cycles");

    struct Setup
    {
        double rate;
        int announced;
    };
    // Two rounds over six setups make the twelve cycles named at the end.
    const Setup setups[] = { { 44100.0, 256 }, { 96000.0, 1024 }, { 48000.0, 128 }, { 192000.0, 2048 }, { 88200.0, 480 }, { 22050.0, 64 } };

    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < std::size (setups); ++i)
        {
            const auto& s = setups[i];
            // Room and preset moves wake the room-model thread and ask the pose-update thread for new filters;
            // the prepare itself starts an HRTF load for the new rate. None of them is waited for.
            setParameter (*plugin, "roomWidthMetres", (float) ((i + round) % 5) / 4.0f);
            setParameter (*plugin, "roomPreset", (float) ((i + 1 + round) % 4) / 3.0f);
            setParameter (*plugin, "speakerLayout", (float) ((i + round) % 6) / 5.0f);
            prepare (*plugin, s.rate, s.announced);
            // Only three blocks per cycle, so the release usually comes while the background work
            // is still running.
            const auto played = play (*plugin, s.announced, s.announced * 3, s.rate);
            f.expect (played.finite, "non-finite output at " + juce::String (s.rate) + " Hz in prepare cycle " + juce::String (round));
            plugin->releaseResources();
        }

    prepare (*plugin, 48000.0, 512);
    // One second at 48 kHz after the last cycle must still carry signal.
    expectPlayed (f, play (*plugin, 512, 48000, 48000.0), "after twelve release and prepare cycles");
    plugin->releaseResources();
}

void checkDestruction (const InstanceFactory& create, const HostEdgeOptions& options, Findings& f)
{
    // A state that differs from the defaults in room, layout and HRTF file, so restoring it sets every
    // background thread going.
    juce::MemoryBlock changed;
    {
        auto source = create();
        if (source == nullptr)
            return f.expect (false, "no instance for the destruction checks");
        // Layout 1.0 is its last item and preset 2/3 is item 2 of 0..3.
        setParameter (*source, "roomLengthMetres", 0.9f);
        setParameter (*source, "speakerLayout", 1.0f);
        setParameter (*source, "roomPreset", 2.0f / 3.0f);
        prepare (*source, 48000.0, 512);
        // Blocks are played so the moves reach the module before its state is taken.
        play (*source, 512, 512 * 8, 48000.0);
        changed = stateOf (*source);
        source->releaseResources();
    }
    const auto naming = [&options] (juce::XmlElement& state) { state.setAttribute ("hrtfFilePath", options.sofaFile.getFullPathName()); };
    // Built only when the HRTF file exists; otherwise the empty blob makes restoreAndDrop skip
    // that case.
    const auto namingFile = options.sofaFile.existsAsFile() ? withModuleState (changed, naming) : juce::MemoryBlock();
    f.expect (! changed.isEmpty(), "a state to restore");
    // An empty naming state is a failure only when a file was given, e.g. a path to a missing
    // file.
    if (options.sofaFile != juce::File())
        f.expect (! namingFile.isEmpty(), "a state naming " + options.sofaFile.getFullPathName());

    const auto restoreAndDrop = [&] (const juce::MemoryBlock& blob, bool prepared, const juce::String& what)
    {
        // An empty blob skips the case without a finding.
        if (blob.isEmpty())
            return;
        auto plugin = create();
        if (plugin == nullptr)
            return f.expect (false, "no instance for " + what);
        if (prepared)
        {
            prepare (*plugin, 48000.0, 512);
            play (*plugin, 512, 512 * 4, 48000.0);
        }
        plugin->setStateInformation (blob.getData(), (int) blob.getSize());
        // The instance is destroyed straight after the restore, with no message pumping, while the
        // threads the restore started may still be running.
        plugin.reset();
        std::cout << "  destroyed " << what << "\n";
    };

    // Three rounds of the three restore cases.
    for (int i = 0; i < 3; ++i)
    {
        restoreAndDrop (changed, false, "right after a state restore, unprepared");
        restoreAndDrop (changed, true, "right after a state restore, prepared");
        restoreAndDrop (namingFile, true, "right after restoring a state that loads an HRTF file");
    }

    // The prepare starts the built-in HRTF load; the instance goes before it can finish.
    for (int i = 0; i < 3; ++i)
    {
        auto plugin = create();
        if (plugin == nullptr)
            return f.expect (false, "no instance for the destruction during a load");
        // Preparing at 96 kHz starts the HRTF load for that rate.
        prepare (*plugin, 96000.0, 256);
        plugin.reset();
        std::cout << "  destroyed during the built-in HRTF load\n";
    }
}
} // namespace

int checkHostEdges (const InstanceFactory& createInstance, const HostEdgeOptions& options)
{
    // One Findings collects the failures of all four checks in order.
    Findings f;
    std::cout << "Host blocks of 1, 7, 1x, 2x and 8x the announced size:\n";
    checkBlockSizes (createInstance, f);
    std::cout << "Offline processing and back:\n";
    checkNonRealtime (createInstance, f);
    std::cout << "Release and prepare at changing rates:\n";
    checkPrepareCycles (createInstance, f);
    std::cout << "Destruction:\n";
    checkDestruction (createInstance, options, f);
    return f.failures;
}
