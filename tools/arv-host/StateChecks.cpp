/*
 * Checks that the module's state survives a save in one instance and a restore into a second, and
 * that blobs which are not its state leave an instance unchanged. checkStateRoundTrip drives
 * everything: it prepares two instances, changes layout and room through the host's parameters,
 * puts a preset name and speaker edits in by restoring an edited XML state, changes more
 * parameters, saves the first instance and restores that blob into the second. It then compares
 * hosted values, PARAM children, speakers, routing and attributes. Every change or restore is
 * followed by keepRunning so asynchronous updates land before anything is read back, and all
 * checks report into one Findings whose failure count is the result.
 */
#include "StateChecks.h"

#include "CheckSupport.h"
#include "ParameterIds.h"

#include <cmath>
#include <iostream>
#include <map>

using P = arv::Parameter;

namespace
{
using arvhost::Findings;
using arvhost::findParameter;

// Built from UTF-8 bytes outside ASCII, so the preset-name check also covers non-ASCII text
// through save and restore.
const juce::String editedPresetName { juce::CharPointer_UTF8 ("Host round trip \xc3\xa9") };

/** Runs audio blocks and the message loop for a while, as a playing host would, so the module's asynchronous updates land. */
void keepRunning (juce::AudioPluginInstance& plugin, int milliseconds)
{
    // The buffer is sized from the instance's block size, so prepare must run first.
    const auto channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> block (channels, plugin.getBlockSize());
    juce::MidiBuffer midi;
    // The loop is bounded by wall-clock time, so the number of blocks processed depends on the
    // machine's speed.
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        block.clear();
        plugin.processBlock (block, midi);
        // Gives the message thread up to 10 ms between blocks, so queued updates are handled while
        // audio keeps running.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
}

void prepare (juce::AudioPluginInstance& plugin)
{
    // Both instances get the same rate and block size, so their prepared state does not differ for
    // that reason.
    plugin.setRateAndBufferSizeDetails (48000.0, 512);
    plugin.prepareToPlay (48000.0, 512);
}

//==============================================================================
using arvhost::componentStateOf;
using arvhost::hostBlobCarrying;

// Parses the component state as JUCE's binary XML; anything else yields null, which every caller
// treats as a failure.
std::unique_ptr<juce::XmlElement> moduleStateOf (juce::AudioPluginInstance& plugin)
{
    const auto component = componentStateOf (plugin);
    return juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) component.getSize());
}

void restore (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& hostBlob)
{
    // Takes the whole host blob, not just the module's component state; the 500 ms of running
    // afterwards lets an asynchronous restore finish before it is inspected.
    plugin.setStateInformation (hostBlob.getData(), (int) hostBlob.getSize());
    keepRunning (plugin, 500);
}

std::vector<float> hostedValues (juce::AudioPluginInstance& plugin)
{
    // Normalised values in parameter order; comparisons between instances pair them by index and
    // rely on both listing parameters in the same order.
    std::vector<float> values;
    for (auto* p : plugin.getParameters())
        values.push_back (p->getValue());
    return values;
}

// The index is not range-checked; callers pass indices taken from the same parameter list.
juce::String parameterName (juce::AudioPluginInstance& plugin, int index) { return plugin.getParameters()[index]->getName (100); }

//==============================================================================
/** One change made through the host's view of a parameter: a text the module parses, or a normalised value. */
struct Change
{
    // Looked up with findParameter; an unknown id makes applyChanges stop early.
    const char* id;
    // Parsed by the parameter's own getValueForText, so units and choice names follow the module's
    // text format.
    juce::String text; // empty: use `normalised`
    float normalised = 0.0f;
};

// Returns false only when a parameter is missing, with the batch left half applied; a value that
// did not move is recorded in the findings, but the result is still true.
bool applyChanges (juce::AudioPluginInstance& plugin, const std::vector<Change>& changes, Findings& m)
{
    std::map<juce::String, float> before;
    for (const auto& c : changes)
    {
        auto* p = findParameter (plugin, c.id);
        if (p == nullptr)
        {
            m.expect (false, juce::String ("the module has no parameter ") + c.id);
            return false;
        }
        // Recorded before the change, so a change to the value a parameter already holds counts as
        // a failure.
        before[c.id] = p->getValue();
        const auto value = c.text.isNotEmpty() ? p->getValueForText (c.text) : c.normalised;
        // Wrapped in a gesture so the change reaches the module as a host automation edit would.
        p->beginChangeGesture();
        p->setValueNotifyingHost (value);
        p->endChangeGesture();
    }

    keepRunning (plugin, 500);

    // A change that did not take would make the round trip prove nothing.
    for (const auto& c : changes)
    {
        auto* p = findParameter (plugin, c.id);
        m.expect (std::abs (p->getValue() - before[c.id]) > 1.0e-4f,
                  juce::String (c.id) + " did not change through the host (still " + p->getCurrentValueAsText() + ")");
        // Accepts either exact text or the same leading number; for example, set to "7.5" and
        // reading "7.50 m", both parse to 7.5 and pass.
        if (c.text.isNotEmpty())
            m.expect (p->getCurrentValueAsText() == c.text || p->getCurrentValueAsText().getFloatValue() == c.text.getFloatValue(),
                      juce::String (c.id) + " reads '" + p->getCurrentValueAsText() + "' after being set to '" + c.text + "'");
    }
    return true;
}

/** The module's own state with a preset name and speaker edits only a saved file can carry. */
juce::XmlElement withEditsOnlyStateCarries (const juce::XmlElement& state)
{
    // A copy: the caller's state stays as the module produced it and serves later as the record of
    // what was put in.
    juce::XmlElement edited (state);
    edited.setAttribute ("presetName", editedPresetName);
    // Without SPEAKER_POSITIONS only the preset name is edited, and checkEditsWereKept then fails
    // for each speaker edit.
    if (auto* positions = edited.getChildByName ("SPEAKER_POSITIONS"))
    {
        for (auto* speaker : positions->getChildWithTagNameIterator ("SPEAKER"))
        {
            const auto id = speaker->getIntAttribute ("id", -1);
            if (id == 0)
            {
                // The offsets are fractions with power-of-two denominators, exactly representable
                // as doubles, so the 1e-4 comparisons test storage rather than rounding.
                speaker->setAttribute ("x", speaker->getDoubleAttribute ("x") + 0.3125);
                speaker->setAttribute ("y", speaker->getDoubleAttribute ("y") - 0.25);
                speaker->setAttribute ("z", speaker->getDoubleAttribute ("z") + 0.125);
            }
            else if (id == 1)
                speaker->setAttribute ("gain", 0.5);
            else if (id == 2)
                speaker->setAttribute ("inputChannel", 5);
        }
    }
    return edited;
}

// Wraps the XML the way the module saves it, with copyXmlToBinary, then hands those bytes to the
// MemoryBlock overload to get a full host blob.
juce::MemoryBlock hostBlobCarrying (const juce::XmlElement& moduleState)
{
    juce::MemoryBlock module;
    juce::AudioProcessor::copyXmlToBinary (moduleState, module);
    return hostBlobCarrying (module);
}

// A speaker without an id files under -1; duplicate ids keep the last one listed.
std::map<int, const juce::XmlElement*> speakersById (const juce::XmlElement& state)
{
    std::map<int, const juce::XmlElement*> byId;
    if (auto* positions = state.getChildByName ("SPEAKER_POSITIONS"))
        for (auto* speaker : positions->getChildWithTagNameIterator ("SPEAKER"))
            byId[speaker->getIntAttribute ("id", -1)] = speaker;
    return byId;
}

std::map<juce::String, double> paramValues (const juce::XmlElement& state)
{
    std::map<juce::String, double> values;
    for (auto* p : state.getChildWithTagNameIterator ("PARAM"))
        values[p->getStringAttribute ("id")] = p->getDoubleAttribute ("value", std::nan (""));
    return values;
}

// Walks only the saved speakers, so an extra restored speaker shows up only through the count
// check.
void compareSpeakers (const juce::XmlElement& saved, const juce::XmlElement& restored, Findings& m)
{
    const auto a = speakersById (saved), b = speakersById (restored);
    m.expect (! a.empty(), "the saved state has no SPEAKER_POSITIONS");
    m.expect (a.size() == b.size(),
              "speaker count: saved " + juce::String ((int) a.size()) + ", restored " + juce::String ((int) b.size()));

    for (const auto& [id, s] : a)
    {
        const auto found = b.find (id);
        if (found == b.end())
        {
            m.expect (false, "speaker " + juce::String (id) + " missing after restore");
            continue;
        }
        const auto* r = found->second;
        const auto tag = "speaker " + juce::String (id) + " ";
        for (const char* axis : { "x", "y", "z" })
            m.expect (std::abs (s->getDoubleAttribute (axis) - r->getDoubleAttribute (axis)) <= 1.0e-4,
                      tag + axis + ": saved " + s->getStringAttribute (axis) + " m, restored " + r->getStringAttribute (axis) + " m");
        for (const char* attribute : { "gain", "calibrationDistance", "alignmentDelay" })
            m.expect (std::abs (s->getDoubleAttribute (attribute) - r->getDoubleAttribute (attribute)) <= 1.0e-6,
                      tag + attribute + ": saved " + s->getStringAttribute (attribute) + ", restored " + r->getStringAttribute (attribute));
        // The different defaults (-1 and -2) make an inputChannel missing on both sides a mismatch
        // instead of a match.
        m.expect (s->getIntAttribute ("inputChannel", -1) == r->getIntAttribute ("inputChannel", -2),
                  tag + "inputChannel: saved " + s->getStringAttribute ("inputChannel") + ", restored " +
                      r->getStringAttribute ("inputChannel"));
    }
}

/** The saved state must still hold what was put into it; otherwise the comparison after the restore is hollow. */
void checkEditsWereKept (const juce::XmlElement& withEdits, const juce::XmlElement& saved, Findings& m)
{
    m.expect (saved.getStringAttribute ("presetName") == editedPresetName,
              "the first instance lost its preset name: '" + saved.getStringAttribute ("presetName") + "'");
    const auto edited = speakersById (withEdits), kept = speakersById (saved);
    for (const auto& [id, attribute] :
         std::vector<std::pair<int, const char*>> { { 0, "x" }, { 0, "y" }, { 0, "z" }, { 1, "gain" }, { 2, "inputChannel" } })
    {
        const auto e = edited.find (id), k = kept.find (id);
        // inputChannel is compared as a double, so 5 and "5.0" are equal.
        m.expect (e != edited.end() && k != kept.end() &&
                      std::abs (e->second->getDoubleAttribute (attribute) - k->second->getDoubleAttribute (attribute)) <= 1.0e-4,
                  "the first instance did not keep speaker " + juce::String (id) + " " + attribute);
    }
}

void compareParameters (juce::AudioPluginInstance& first, juce::AudioPluginInstance& second, const juce::XmlElement& saved,
                        const juce::XmlElement& restored, Findings& m)
{
    // The module turns HRTF output back on at every restore, whatever the state says.
    const auto hrtfOutput = findParameter (first, arv::parameterId (P::hrtfOutputEnabled));
    // The first instance was set to 0 by applyChanges; only that makes the forced 1 in the second
    // instance tell a restore apart from a copy.
    m.expect (hrtfOutput != nullptr && hrtfOutput->getValue() < 0.5f, "hrtfOutputEnabled was not off in the first instance");

    const auto a = hostedValues (first), b = hostedValues (second);
    m.expect (a.size() == b.size(), "parameter count differs between instances");
    // Pairs parameters by index over the shorter list; a count difference is reported once above.
    for (int i = 0; i < (int) juce::jmin (a.size(), b.size()); ++i)
    {
        const auto isHrtfOutput = hrtfOutput != nullptr && first.getParameters()[i] == hrtfOutput;
        const auto wanted = isHrtfOutput ? 1.0f : a[(size_t) i];
        m.expect (std::abs (b[(size_t) i] - wanted) <= 1.0e-4f, "parameter '" + parameterName (second, i) + "': wanted " +
                                                                    juce::String (wanted) + ", restored " + juce::String (b[(size_t) i]) +
                                                                    " ('" + second.getParameters()[i]->getCurrentValueAsText() + "')");
    }

    const auto sv = paramValues (saved), rv = paramValues (restored);
    m.expect (sv.size() == rv.size(),
              "PARAM count: saved " + juce::String ((int) sv.size()) + ", restored " + juce::String ((int) rv.size()));
    for (const auto& [id, value] : sv)
    {
        const auto wanted = id == arv::parameterId (P::hrtfOutputEnabled) ? 1.0 : value;
        const auto found = rv.find (id);
        // The tolerance is relative above 1: for a saved 150 it is 0.015, for 0.5 it stays 1e-4.
        m.expect (found != rv.end() && std::abs (found->second - wanted) <= 1.0e-4 * juce::jmax (1.0, std::abs (wanted)),
                  "PARAM " + id + ": wanted " + juce::String (wanted) + ", restored " +
                      (found == rv.end() ? juce::String ("nothing") : juce::String (found->second)));
    }
}

void compareModuleStates (const juce::XmlElement& saved, const juce::XmlElement& restored, Findings& m)
{
    compareSpeakers (saved, restored, m);

    const auto* routingA = saved.getChildByName ("ROUTING_MATRIX");
    const auto* routingB = restored.getChildByName ("ROUTING_MATRIX");
    m.expect (routingA != nullptr, "the saved state has no ROUTING_MATRIX");
    // With false as the second argument, isEquivalentTo also requires attributes in the same
    // order; when the saved state has no matrix, only the expect above fails.
    m.expect (routingA == nullptr || (routingB != nullptr && routingA->isEquivalentTo (routingB, false)),
              "ROUTING_MATRIX differs: saved " +
                  (routingA ? routingA->toString (juce::XmlElement::TextFormat().singleLine()) : juce::String()) + ", restored " +
                  (routingB ? routingB->toString (juce::XmlElement::TextFormat().singleLine()) : juce::String ("nothing")));

    // hrtfFilePath was never edited, so it must come back exactly as saved, even when empty.
    for (const char* attribute : { "presetName", "hrtfFilePath" })
        m.expect (saved.getStringAttribute (attribute) == restored.getStringAttribute (attribute),
                  juce::String (attribute) + ": saved '" + saved.getStringAttribute (attribute) + "', restored '" +
                      restored.getStringAttribute (attribute) + "'");
}

//==============================================================================
/** Blobs a host may hand over that are not this module's state; each must leave the instance as it was. */
std::vector<std::pair<juce::String, juce::MemoryBlock>> unusableBlobs (const juce::MemoryBlock& savedHostBlob,
                                                                       const juce::MemoryBlock& savedComponent)
{
    // Eight blobs: three wrapped non-module payloads, three truncations of the module's own
    // component state, and two damaged host blobs.
    std::vector<std::pair<juce::String, juce::MemoryBlock>> blobs;

    juce::XmlElement foreign ("OTHER_PLUGIN_STATE");
    auto* param = foreign.createNewChildElement ("PARAM");
    param->setAttribute ("id", arv::parameterId (P::roomWidthMetres));
    param->setAttribute ("value", 9.0);
    blobs.emplace_back ("another plug-in's state", hostBlobCarrying (foreign));

    const juce::String text ("these bytes are no plug-in state at all");
    blobs.emplace_back ("plain text as component state", hostBlobCarrying (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8())));
    blobs.emplace_back ("empty component state", hostBlobCarrying (juce::MemoryBlock()));

    // The module's own blob ends where its length field says; the host wrapper's trailer follows.
    const auto moduleSize = savedComponent.getSize() >= 8
                                ? 8 + (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (savedComponent.getData(), 4))
                                : 0;
    // Each cut is clamped to the component's real size; a component under 8 bytes gives 0 for the
    // last two cuts.
    for (const auto& [what, size] :
         std::vector<std::pair<const char*, size_t>> { { "module state cut after its header", 8 },
                                                       { "module state cut in half", moduleSize / 2 },
                                                       { "module state missing its closing tag", moduleSize > 14 ? moduleSize - 14 : 0 } })
        blobs.emplace_back (what,
                            hostBlobCarrying (juce::MemoryBlock (savedComponent.getData(), juce::jmin (size, savedComponent.getSize()))));

    // These two skip hostBlobCarrying, so the host wrapper itself arrives broken.
    blobs.emplace_back ("host blob cut in half", juce::MemoryBlock (savedHostBlob.getData(), savedHostBlob.getSize() / 2));
    blobs.emplace_back ("empty host blob", juce::MemoryBlock());
    return blobs;
}

void checkUnusableBlobsChangeNothing (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& savedHostBlob, Findings& m)
{
    // Snapshots are taken once; each blob goes to the same instance in turn, so a change made by
    // one blob also shows up under every later blob's name.
    const auto savedComponent = componentStateOf (plugin);
    const auto valuesBefore = hostedValues (plugin);
    const auto stateBefore = moduleStateOf (plugin);
    // Returns without recording a failure; the caller has already checked the restored state.
    if (stateBefore == nullptr)
        return;

    for (const auto& [what, blob] : unusableBlobs (savedHostBlob, savedComponent))
    {
        restore (plugin, blob);
        const auto values = hostedValues (plugin);
        for (size_t i = 0; i < values.size(); ++i)
            m.expect (std::abs (values[i] - valuesBefore[i]) <= 1.0e-6f, what + ": parameter '" + parameterName (plugin, (int) i) +
                                                                             "' went from " + juce::String (valuesBefore[i]) + " to " +
                                                                             juce::String (values[i]));
        const auto state = moduleStateOf (plugin);
        m.expect (state != nullptr && state->isEquivalentTo (stateBefore.get(), false), what + ": the module's state changed");
    }
}
} // namespace

// Returns the number of failed checks, 0 on success; where an instance or state is unusable it
// adds one for that and stops.
int checkStateRoundTrip (const InstanceFactory& createInstance)
{
    Findings m;
    // Two separate instances, so the restore cannot read anything left in memory by the save.
    auto first = createInstance();
    auto second = createInstance();
    if (first == nullptr || second == nullptr)
    {
        std::cout << "FAIL: could not make two instances of the module\n";
        return 1;
    }
    prepare (*first);
    prepare (*second);
    keepRunning (*first, 300);
    keepRunning (*second, 300);

    // Layout and room first: they place the speakers anew, so the speaker edits come after them.
    if (! applyChanges (*first,
                        { { arv::parameterId (P::speakerLayout), "7.1" },
                          { arv::parameterId (P::roomWidthMetres), "7.5" },
                          { arv::parameterId (P::roomLengthMetres), "8.25" },
                          { arv::parameterId (P::roomPreset), "Wood Studio" } },
                        m))
        return m.failures;

    // The state after layout and room changes has the speakers placed; edits made to it then
    // survive because no later change re-places them.
    auto placed = moduleStateOf (*first);
    if (placed == nullptr)
    {
        std::cout << "FAIL: the first instance's state is not the module's XML blob\n";
        return m.failures + 1;
    }
    const auto edited = withEditsOnlyStateCarries (*placed);
    // Preset name and speaker positions are not parameters, so the only way in is through a
    // restored state.
    restore (*first, hostBlobCarrying (edited));

    // The result is ignored: a missing parameter is already recorded, and the save and compare
    // still run.
    applyChanges (*first,
                  { { arv::parameterId (P::reverbLowCutHz), "150" },
                    { arv::parameterId (P::inputGainDb), "-6" },
                    { arv::parameterId (P::earlyReflectionsAmount), "40" },
                    { arv::parameterId (P::leftWallMaterial), "Bare concrete" },
                    { arv::parameterId (P::customRoomMaterialsEnabled), {}, 1.0f },
                    { arv::parameterId (P::debugDownmixEnabled), {}, 0.0f },
                    { arv::parameterId (P::hrtfOutputEnabled), {}, 0.0f } },
                  m);

    juce::MemoryBlock savedHostBlob;
    // The full host blob, which the second instance gets and which the broken-blob checks cut in
    // half.
    first->getStateInformation (savedHostBlob);
    const auto saved = moduleStateOf (*first);
    if (saved == nullptr)
    {
        std::cout << "FAIL: the saved state is not the module's XML blob\n";
        return m.failures + 1;
    }

    // Restoring into the second instance, not reloading the first, tests that the blob alone
    // carries the state.
    restore (*second, savedHostBlob);
    const auto restored = moduleStateOf (*second);
    if (restored == nullptr)
    {
        std::cout << "FAIL: the restored instance's state is not the module's XML blob\n";
        return m.failures + 1;
    }

    checkEditsWereKept (edited, *saved, m);
    compareParameters (*first, *second, *saved, *restored, m);
    compareModuleStates (*saved, *restored, m);
    // Runs last and on the second instance, because the blobs it restores would disturb the states
    // compared above.
    checkUnusableBlobsChangeNothing (*second, savedHostBlob, m);

    first->releaseResources();
    second->releaseResources();
    // Prints the first instance's parameter and speaker counts and the saved preset name.
    std::cout << "Round trip: " << first->getParameters().size() << " parameters, " << speakersById (*saved).size() << " speakers, preset '"
              << saved->getStringAttribute ("presetName") << "'\n";
    return m.failures;
}
