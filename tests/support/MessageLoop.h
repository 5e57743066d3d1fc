#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace arv::test
{
/** Runs the message loop until the condition holds or the time is up; asynchronous updates need it. */
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        if (condition())
            return true;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return condition();
}
} // namespace arv::test
