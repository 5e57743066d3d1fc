/*
 * Shared helpers for the fuzz targets. Each seed list is built once, on its first call, and cached
 * in a static local; stateSeeds also feeds presetSeeds and wholeStates. Scratch files live in a
 * folder named by process ID. One reused processor is brought back to a fresh state before each
 * input and checked. Loaded HRTF sets are checked against fixed properties, and any broken
 * property aborts through fail. The JUCE initialiser and the shared processor are raw globals that
 * only shutDownJuce frees, the processor first.
 */
#include "FuzzSupport.h"

#include "engine/SofaLoader.h"
#include "support/SofaFixture.h"
#include "support/StateBlob.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace arvfuzz
{
namespace
{
Bytes bytesOf (const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const std::uint8_t*> (block.getData());
    return { data, data + block.getSize() };
}

Bytes valueTreeBytes (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    {
        // The inner scope ends the stream before the block is copied, so the stream has finished
        // writing into the block.
        juce::MemoryOutputStream out (block, false);
        tree.writeToStream (out);
    }
    return bytesOf (block);
}

/** The folder of this process's scratch files; removed when the process ends normally. */
struct ScratchFolder
{
    // The process ID in the name keeps processes that run side by side from sharing files.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("arv-fuzz-" + juce::String (::getpid()));
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

// Never destroyed under libFuzzer, which ends the process with exit(): JUCE's shutdown then would race the static
// destructors of the modules. A program that returns from main ends them first (shutDownJuce).
juce::ScopedJuceInitialiser_GUI* juceInitialiser = nullptr;
AurivaleAudioProcessor* sharedProcessor = nullptr;
} // namespace

void initialiseJuce()
{
    // Later calls do nothing, and the initialiser lives until shutDownJuce deletes it.
    if (juceInitialiser == nullptr)
        juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
}

void shutDownJuce()
{
    // The processor goes first, while JUCE is still initialised. Both pointers are reset to null,
    // so initialiseJuce and resetProcessor can create them again.
    delete sharedProcessor;
    sharedProcessor = nullptr;
    delete juceInitialiser;
    juceInitialiser = nullptr;
}

void writeSeedsIfAsked (int argc, char** argv, const std::vector<Bytes>& (*seeds)())
{
    const juce::String option ("--write-seeds=");
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (! arg.startsWith (option))
            continue;

        // Example: "--write-seeds=corpus" writes corpus/seed-0, seed-1 and so on under the working
        // directory. Only the first such argument counts, because the process exits after it.
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (arg.fromFirstOccurrenceOf (option, false, false));
        folder.createDirectory();
        const auto& inputs = seeds();
        for (std::size_t n = 0; n < inputs.size(); ++n)
            writeFile (folder.getChildFile ("seed-" + juce::String ((int) n)), inputs[n].data(), inputs[n].size());
        std::cout << inputs.size() << " seeds written to " << folder.getFullPathName() << std::endl;
        std::exit (0);
    }
}

Bytes stateBlob (const std::string& xmlText) { return bytesOf (arv::test::stateBlobOfText (xmlText.data(), xmlText.size())); }

const std::vector<Bytes>& stateSeeds()
{
    static const auto seeds = []
    {
        std::vector<Bytes> inputs;
        juce::MemoryBlock block;

        AurivaleAudioProcessor plain;
        plain.getStateInformation (block);
        inputs.push_back (bytesOf (block));

        AurivaleAudioProcessor edited;
        edited.setSpeakerLayout (5); // 9.1.6
        edited.setSpeakerPosition (3, { 1.0f, 2.0f, 1.5f });
        edited.getRoutingMatrix().setSpeakerSolo (2, true);
        edited.getRoutingMatrix().setSpeakerMute (4, true);
        edited.setPresetName (juce::CharPointer_UTF8 ("Mix \"\xc3\xa9\" <&>"));
        edited.getStateInformation (block);
        inputs.push_back (bytesOf (block));

        // The edited state, decoded to XML and written again as a binary value tree. The entry is
        // left out if the block does not decode.
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()))
            inputs.push_back (valueTreeBytes (juce::ValueTree::fromXml (*xml)));

        juce::ValueTree privateData ("JUCEPrivateData");
        privateData.setProperty ("Bypass", false, nullptr);
        privateData.setProperty ("list", juce::Array<juce::var> { 1, "two", 3.5 }, nullptr);
        inputs.push_back (valueTreeBytes (privateData));

        // Nesting, a comment, CDATA and a character reference, all in one small text.
        inputs.push_back (stateBlob ("<ARV_STATE><a><a><a/></a></a><!-- c --><![CDATA[x]]>&#233;</ARV_STATE>"));
        return inputs;
    }();
    return seeds;
}

const std::vector<Bytes>& wholeStates()
{
    // The plain and edited states are always the first two seeds, since both are pushed
    // unconditionally.
    static const std::vector<Bytes> states (stateSeeds().begin(), stateSeeds().begin() + 2);
    return states;
}

const std::vector<Bytes>& presetSeeds()
{
    static const auto seeds = []
    {
        auto inputs = stateSeeds();
        inputs.push_back ({});
        const std::string text ("plain text, not a preset");
        inputs.push_back ({ text.begin(), text.end() });
        return inputs;
    }();
    return seeds;
}

const std::vector<Bytes>& sofaSeeds()
{
    static const auto seeds = []
    {
        arv::test::SofaFixture plain;
        arv::test::SofaFixture several;
        several.sourcePositions = { { 0.0, 0.0, 1.2 }, { 90.0, 0.0, 1.2 }, { 180.0, 30.0, 1.2 }, { 270.0, -30.0, 1.2 } };
        several.delayShape = arv::test::SofaFixture::DelayShape::perMeasurement;
        several.sampleRate = 44100.0;
        arv::test::SofaFixture compressed;
        compressed.compressed = true;
        compressed.delayShape = arv::test::SofaFixture::DelayShape::none;

        std::vector<Bytes> inputs;
        // Each fixture overwrites the same scratch file and is then read back as its bytes.
        for (const auto* fixture : { &plain, &several, &compressed })
        {
            const auto file = scratchFile ("seed.sofa");
            const auto error = arv::test::writeSofaFixture (file, *fixture);
            if (! error.empty())
                fail ("cannot write a seed SOFA file: " + error);
            juce::MemoryBlock block;
            file.loadFileAsData (block);
            inputs.push_back (bytesOf (block));
        }
        return inputs;
    }();
    return seeds;
}

juce::File scratchFile (const juce::String& name)
{
    // The folder is created on the first call and removed only when the static is destroyed; an
    // abort leaves it behind.
    static ScratchFolder scratch;
    return scratch.folder.getChildFile (name);
}

void writeFile (const juce::File& file, const std::uint8_t* data, std::size_t size)
{
    if (! file.replaceWithData (data, size))
        fail ("cannot write " + file.getFullPathName().toStdString());
}

AurivaleAudioProcessor& resetProcessor()
{
    const auto savedState = [] (AurivaleAudioProcessor& p)
    {
        juce::MemoryBlock state;
        p.getStateInformation (state);
        return state;
    };
    if (sharedProcessor == nullptr)
        sharedProcessor = new AurivaleAudioProcessor();
    auto* processor = sharedProcessor;
    // Captured once, on the first call, from the newly created processor, before any input has
    // reached it.
    static const auto fresh = savedState (*processor);

    processor->setStateInformation (fresh.getData(), (int) fresh.getSize());
    // The messages a restore posts must run before the comparison, or the saved state could lag
    // behind the restored one.
    runPendingMessages();
    // A difference means something set by the previous input survived the restore.
    if (savedState (*processor) != fresh)
        fail ("after the last input, restoring a fresh processor's state does not give that state back");
    return *processor;
}

void runPendingMessages()
{
    // Messages run in the order they were posted: once this one has run, so has everything before it.
    auto reached = std::make_shared<bool> (false);
    // The flag is shared through a shared_ptr, so it stays valid whenever the posted message runs.
    // The loop dispatches without waiting, at most 100000 times.
    juce::MessageManager::callAsync ([reached] { *reached = true; });
    for (int i = 0; i < 100000 && ! *reached; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
    if (! *reached)
        fail ("the message queue does not drain");
}

bool allParametersFinite (AurivaleAudioProcessor& processor)
{
    // Any NaN or infinite parameter value fails the check.
    for (auto* p : processor.getParameters())
        if (! std::isfinite (p->getValue()))
            return false;
    return true;
}

void fail (const std::string& what)
{
    std::cerr << "PROPERTY BROKEN: " << what << std::endl;
    // Aborting makes the engine treat the input as a crash and keep it.
    std::abort();
}
double builtInSetLevelDb()
{
    static const double level = []
    {
        // Loaded once at 48000 Hz; the level is measured from this set.
        const auto builtIn = arv::SofaLoader().loadBuiltIn (48000.0);
        if (builtIn.dataset == nullptr)
            fail ("the built-in set does not load: " + builtIn.errorMessage);
        return arv::diffuseFieldLevelDb (*builtIn.dataset);
    }();
    return level;
}

void checkLoadedSet (const arv::HrtfDataset& set, double askedRate)
{
    // The sample rate must equal the asked rate exactly.
    if (set.measurements.empty() || set.irLength <= 0 || set.sampleRate != askedRate)
        fail ("a loaded set without measurements, without taps, or not at the asked rate");
    if (set.irLength > arv::SofaLoader::responseTapLimit (askedRate))
        fail ("a loaded set whose responses are longer than the renderer plays in real time");
    // elsewhere becomes true once any measurement points in a different direction from the first.
    bool soundLeft = false, soundRight = false, elsewhere = false;
    const auto& first = set.measurements.front();
    const auto firstDirection = arv::directionFromAzimuthElevation (first.azimuth, first.elevation);
    for (const auto& m : set.measurements)
    {
        elsewhere =
            elsewhere || arv::angleBetweenDirections (firstDirection, arv::directionFromAzimuthElevation (m.azimuth, m.elevation)) > 0.0;
        if ((int) m.irLeft.size() != set.irLength || (int) m.irRight.size() != set.irLength)
            fail ("a measurement's impulse length differs from the set's");
        if (! std::isfinite (m.azimuth) || ! std::isfinite (m.elevation) || ! std::isfinite (m.distance))
            fail ("a measurement direction is not finite");
        // The longest allowed as the renderer compares it: a delay of exactly 50 ms is stored as the float nearest it.
        if (! (m.delayLeft >= 0.0f && m.delayLeft <= (float) arv::HrtfDataset::maxOnsetDelaySeconds) ||
            ! (m.delayRight >= 0.0f && m.delayRight <= (float) arv::HrtfDataset::maxOnsetDelaySeconds))
            fail ("an onset delay outside 0 .. the longest allowed");
        for (std::size_t i = 0; i < m.irLeft.size(); ++i)
        {
            if (! std::isfinite (m.irLeft[i]) || ! std::isfinite (m.irRight[i]))
                fail ("an impulse response value is not finite");
            soundLeft = soundLeft || m.irLeft[i] != 0.0f;
            soundRight = soundRight || m.irRight[i] != 0.0f;
        }
    }
    // Each ear needs at least one nonzero tap across all the measurements together.
    if (! soundLeft || ! soundRight)
        fail ("a set silent in an ear loaded");
    // A set of a single measurement cannot have a second direction, so it is exempt.
    if (set.measurements.size() > 1 && ! elsewhere)
        fail ("a set whose measurements all lie in one direction loaded");

    // Brought to a head's level, or left at its own within the range heads span.
    const auto level = arv::diffuseFieldLevelDb (set);
    // Written as a negated comparison so that a NaN level fails too; 0.01 dB of slack is allowed
    // beyond the offset limit.
    if (! (std::abs (level - builtInSetLevelDb()) <= arv::SofaLoader::maxLevelOffsetDb + 0.01))
        fail ("a loaded set far from a head's level: " + std::to_string (level) + " dB");
}
} // namespace arvfuzz
