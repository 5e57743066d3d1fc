#pragma once

#include "AurivaleAudioProcessor.h"
#include "support/MessageLoop.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <initializer_list>
#include <memory>

namespace arv::test
{
/** The rate and host block most processor tests run at. */
constexpr double rate = 48000.0;
constexpr int block = 512;

/** Runs the message loop until every processor's room model has settled: nothing of the room is still on its way to
    the engines, so processors set up alike render alike. */
inline bool settleRoomModels (std::initializer_list<const AurivaleAudioProcessor*> processors, int timeoutMs = 60000)
{
    return pumpUntil (
        [&]
        {
            for (const auto* p : processors)
                if (! p->isRoomModelSettled())
                    return false;
            return true;
        },
        timeoutMs);
}

inline void setParameter (AurivaleAudioProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

/** A built-in loader that holds its load back until released, so tests can see the state before an install.
    The gate is shared with the load job, so it outlives this object if the job is still waking up. */
class GatedLoader
{
public:
    std::function<HrtfLoadResult (double)> loader()
    {
        return [gate = gate] (double rate)
        {
            gate->wait (20000);
            return SofaLoader().loadBuiltIn (rate);
        };
    }

    void release() { gate->signal(); }

    ~GatedLoader() { gate->signal(); }

private:
    std::shared_ptr<juce::WaitableEvent> gate = std::make_shared<juce::WaitableEvent> (true);
};

/** 16 input channels (one per mono bus) of which the output uses the first two. */
inline juce::AudioBuffer<float> makeHostBuffer (int numSamples)
{
    juce::AudioBuffer<float> buffer (16, numSamples);
    buffer.clear();
    return buffer;
}

/** Renders blocks of silence, running the message loop, until the condition holds: new filter sets only crossfade in
    as blocks are processed. */
inline bool playSilenceUntil (AurivaleAudioProcessor& p, const std::function<bool()>& condition, int blockSize, int timeoutMs = 60000)
{
    juce::MidiBuffer midi;
    auto buffer = makeHostBuffer (blockSize);
    return pumpUntil (
        [&]
        {
            buffer.clear();
            p.processBlock (buffer, midi);
            return condition();
        },
        timeoutMs);
}
/** Renders blocks of silence until the HRTF status reads `text`. */
inline bool playUntilStatus (AurivaleAudioProcessor& p, const juce::String& text, int blockSize = block, int timeoutMs = 60000)
{
    return playSilenceUntil (
        p, [&] { return p.getHrtfStatusText() == text; }, blockSize, timeoutMs);
}

/** The SOFA path a state saved now would name. */
inline juce::String savedPath (AurivaleAudioProcessor& p)
{
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    return xml != nullptr ? xml->getStringAttribute ("hrtfFilePath") : juce::String ("(no state)");
}
} // namespace arv::test
