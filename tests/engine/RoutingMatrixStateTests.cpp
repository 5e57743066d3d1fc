/*
 * Checks that RoutingMatrix saves its routes and per-speaker solo and mute into a ROUTING_MATRIX
 * juce::ValueTree and restores them from one. Helpers build route settings, an edited matrix and
 * hand-made ROUTE children, and expectSameSettings compares two matrices over every input and
 * speaker slot. The tests cover the written layout and order, round trips both directly and
 * through XML text, and that reading replaces routes and solo/mute but not the channel counts.
 * They also check that trees of another type are ignored and that malformed or out-of-range
 * children are clamped, kept or skipped.
 */
#include "engine/RoutingMatrix.h"

#include <gtest/gtest.h>

#include <memory>

using namespace arv;

namespace
{
// Every route made here is active, so each one it sets is written out and compared.
RouteInfo routeInfo (float gainDb, float delaySeconds = 0.0f, bool inverted = false)
{
    RouteInfo r;
    r.active = true;
    r.gainDb = gainDb;
    r.delaySeconds = delaySeconds;
    r.polarityInverted = inverted;
    return r;
}

// Walks all maxSpeakers by maxInputs slots, not just the counted channels, because routes past the
// channel counts are saved too. Gain, delay and polarity are compared only for active routes.
// ASSERT_EQ returns from this helper at the first route mismatch, while every solo and mute
// difference is reported.
void expectSameSettings (const RoutingMatrix& a, const RoutingMatrix& b)
{
    for (int s = 0; s < RoutingMatrix::maxSpeakers; ++s)
    {
        EXPECT_EQ (a.getSpeakerState (s).solo, b.getSpeakerState (s).solo) << "speaker " << s;
        EXPECT_EQ (a.getSpeakerState (s).mute, b.getSpeakerState (s).mute) << "speaker " << s;
        for (int i = 0; i < RoutingMatrix::maxInputs; ++i)
        {
            const auto x = a.getRoute (i, s);
            const auto y = b.getRoute (i, s);
            ASSERT_EQ (x.active, y.active) << i << " -> " << s;
            if (! x.active)
                continue;
            ASSERT_EQ (x.gainDb, y.gainDb) << i << " -> " << s;
            ASSERT_EQ (x.delaySeconds, y.delaySeconds) << i << " -> " << s;
            ASSERT_EQ (x.polarityInverted, y.polarityInverted) << i << " -> " << s;
        }
    }
}

/** A matrix with a scatter of awkward values: fractions that no decimal text holds exactly. */
std::unique_ptr<RoutingMatrix> makeEditedMatrix()
{
    auto m = std::make_unique<RoutingMatrix>();
    // clearRoutes drops the default routes so only these five remain. Speaker 9 is both soloed and
    // muted, and the edits sit at index 0 and 63 to reach both ends of each axis.
    m->clearRoutes();
    m->setRoute (0, 0, routeInfo (-3.3333333f, 0.0123457f));
    m->setRoute (63, 0, routeInfo (11.9f, 0.5f, true));
    m->setRoute (5, 9, routeInfo (-60.0f, 1.0f / 3.0f));
    m->setRoute (0, 63, routeInfo (0.1f, 0.0f, true));
    m->setRoute (17, 33, routeInfo (-0.0001f, 1.0e-7f));
    m->setSpeakerSolo (9, true);
    m->setSpeakerMute (9, true);
    m->setSpeakerMute (40, true);
    m->setSpeakerSolo (63, true);
    return m;
}

// A void input or speaker leaves that property off, which is how the cases below build children
// that lack either one.
juce::ValueTree routeChild (const juce::var& input, const juce::var& speaker)
{
    juce::ValueTree child ("ROUTE");
    if (! input.isVoid())
        child.setProperty ("input", input, nullptr);
    if (! speaker.isVoid())
        child.setProperty ("speaker", speaker, nullptr);
    return child;
}
} // namespace

TEST (RoutingMatrixState, WritesTheDocumentedTree)
{
    auto m = makeEditedMatrix();
    // Counts of 12 and 7 are written as properties but do not limit which routes are written:
    // input 63 and speaker 63 still appear below.
    m->setChannelCounts (12, 7);
    const auto tree = m->toValueTree();

    EXPECT_TRUE (tree.hasType ("ROUTING_MATRIX"));
    EXPECT_EQ ((int) tree["inputs"], 12);
    EXPECT_EQ ((int) tree["speakers"], 7);

    // Speaker by speaker: its state (when set) first, then its active routes by input.
    juce::StringArray order;
    // Each child becomes type:input:speaker. SPEAKER_STATE has no input, so its middle field is
    // empty.
    for (const auto& child : tree)
        order.add (child.getType().toString() + ":" + child["input"].toString() + ":" + child["speaker"].toString());
    EXPECT_EQ (order.joinIntoString (" "),
               "ROUTE:0:0 ROUTE:63:0 SPEAKER_STATE::9 ROUTE:5:9 ROUTE:17:33 SPEAKER_STATE::40 SPEAKER_STATE::63 ROUTE:0:63");

    // The first child with speaker 9 is its SPEAKER_STATE, which the order above places just
    // before ROUTE 5 -> 9, so its next sibling is that route.
    const auto r = tree.getChildWithProperty ("speaker", 9).getSibling (1);
    EXPECT_TRUE (r.hasType ("ROUTE"));
    EXPECT_TRUE (r["gainDb"].isDouble());
    // gainDb is written as a double equal to the stored float widened. The delay goes under
    // "delay" and the polarity under "polarity".
    EXPECT_EQ ((double) r["gainDb"], (double) -60.0f);
    EXPECT_EQ ((double) r["delay"], (double) (1.0f / 3.0f));
    EXPECT_FALSE ((bool) r["polarity"]);
    const auto state = tree.getChildWithProperty ("speaker", 9);
    EXPECT_TRUE ((bool) state["solo"]);
    EXPECT_TRUE ((bool) state["mute"]);
}

TEST (RoutingMatrixState, RoundTripReproducesRoutesSoloAndMute)
{
    const auto original = makeEditedMatrix();

    auto direct = std::make_unique<RoutingMatrix>();
    // Reading straight from the tree comes first, so a failure here points at writing or reading
    // rather than at the XML text.
    direct->fromValueTree (original->toValueTree());
    expectSameSettings (*original, *direct);

    // The plug-in state travels as XML text; the doubles must survive it to the last float bit.
    const auto xml = original->toValueTree().toXmlString();
    auto throughText = std::make_unique<RoutingMatrix>();
    throughText->fromValueTree (juce::ValueTree::fromXml (xml));
    expectSameSettings (*original, *throughText);
}

TEST (RoutingMatrixState, ReadingReplacesEverythingButTheCounts)
{
    auto m = std::make_unique<RoutingMatrix>();
    // After reading, the counts of 9 and 5 survive even though the tree asks for 60 and 60. Route
    // (3, 4), the default route (0, 0) and the mute on speaker 2 are all gone.
    m->setChannelCounts (9, 5);
    m->setRoute (3, 4, routeInfo (-2.0f));
    m->setSpeakerMute (2, true);

    juce::ValueTree tree ("ROUTING_MATRIX");
    tree.setProperty ("inputs", 60, nullptr).setProperty ("speakers", 60, nullptr);
    tree.appendChild (routeChild (1, 1).setProperty ("gainDb", -4.0, nullptr), nullptr);
    m->fromValueTree (tree);

    EXPECT_EQ (m->getInputCount(), 9);
    EXPECT_EQ (m->getSpeakerCount(), 5);
    EXPECT_FALSE (m->getRoute (0, 0).active);
    EXPECT_FALSE (m->getRoute (3, 4).active);
    EXPECT_FALSE (m->getSpeakerState (2).mute);
    EXPECT_TRUE (m->getRoute (1, 1).active);
    EXPECT_EQ (m->getRoute (1, 1).gainDb, -4.0f);
}

TEST (RoutingMatrixState, TreesOfAnotherTypeChangeNothing)
{
    // A default juce::ValueTree is invalid, so the first case gets no child. The other two carry a
    // ROUTE child for 2 -> 3 that must not be read, because their type is not ROUTING_MATRIX.
    for (const auto& tree : { juce::ValueTree(), juce::ValueTree ("ROUTING"), juce::ValueTree ("ARV_STATE") })
    {
        auto m = makeEditedMatrix();
        const auto reference = makeEditedMatrix();
        auto copy = tree.createCopy();
        if (copy.isValid())
            copy.appendChild (routeChild (2, 2), nullptr);
        m->fromValueTree (copy);
        expectSameSettings (*reference, *m);
    }
}

TEST (RoutingMatrixState, MalformedChildrenAreSkippedOrRead)
{
    struct Case
    {
        const char* what;
        juce::ValueTree child;
        bool active; // route (2, 3) after reading
        float gainDb, delaySeconds;
    };

    auto with = [] (juce::ValueTree t, const char* name, const juce::var& value) { return t.setProperty (name, value, nullptr); };
    // Each case starts from route 2 -> 3 at -9 dB and 0.04 s. A missing gain or delay reads as 0,
    // not as the old value, while NaN, infinity or unparsable text keeps the old one; e.g. "nan
    // gain" gives -9 dB with delay 0. A child with a bad index, or of another type, is skipped,
    // and the route stays inactive because reading cleared it.
    const std::vector<Case> cases {
        { "complete", with (with (routeChild (2, 3), "gainDb", -7.5), "delay", 0.25), true, -7.5f, 0.25f },
        { "without gain or delay", routeChild (2, 3), true, 0.0f, 0.0f },
        { "gain and delay clamped", with (with (routeChild (2, 3), "gainDb", 40.0), "delay", 9.0), true, 12.0f, 0.5f },
        { "numbers as text (from XML)", with (with (routeChild ("2", "3"), "gainDb", "-1.5"), "delay", "0.125"), true, -1.5f, 0.125f },
        { "nan gain keeps the previous gain", with (routeChild (2, 3), "gainDb", std::nan ("")), true, -9.0f, 0.0f },
        { "nan text keeps the previous gain", with (routeChild (2, 3), "gainDb", "nan"), true, -9.0f, 0.0f },
        { "inf delay keeps the previous delay", with (routeChild (2, 3), "delay", "inf"), true, 0.0f, 0.04f },
        { "garbage gain keeps the previous gain", with (routeChild (2, 3), "gainDb", "loud"), true, -9.0f, 0.0f },
        { "input 64", routeChild (64, 3), false, 0.0f, 0.0f },
        { "input -1", routeChild (-1, 3), false, 0.0f, 0.0f },
        { "no speaker", routeChild (2, juce::var()), false, 0.0f, 0.0f },
        { "no input", routeChild (juce::var(), 3), false, 0.0f, 0.0f },
        { "input not a number", routeChild ("two", 3), false, 0.0f, 0.0f },
        { "nan input", routeChild (std::nan (""), 3), false, 0.0f, 0.0f },
        { "huge speaker", routeChild (2, 1.0e300), false, 0.0f, 0.0f },
        { "another type", juce::ValueTree ("ROUTE_X").setProperty ("input", 2, nullptr).setProperty ("speaker", 3, nullptr), false, 0.0f,
          0.0f },
    };

    for (const auto& c : cases)
    {
        auto m = std::make_unique<RoutingMatrix>();
        // Set before reading so that the "keeps the previous" cases have a value to keep.
        m->setRoute (2, 3, routeInfo (-9.0f, 0.04f));

        juce::ValueTree tree ("ROUTING_MATRIX");
        tree.appendChild (c.child.createCopy(), nullptr);
        m->fromValueTree (tree);

        const auto r = m->getRoute (2, 3);
        EXPECT_EQ (r.active, c.active) << c.what;
        if (c.active)
        {
            EXPECT_EQ (r.gainDb, c.gainDb) << c.what;
            EXPECT_EQ (r.delaySeconds, c.delaySeconds) << c.what;
        }
        // Route (0, 0) is on by default and is off after every read, even one whose only child is
        // skipped, so every read clears existing routes whether or not any child is taken.
        EXPECT_FALSE (m->getRoute (0, 0).active) << c.what;
    }
}

TEST (RoutingMatrixState, SpeakerStateChildren)
{
    auto m = std::make_unique<RoutingMatrix>();
    juce::ValueTree tree ("ROUTING_MATRIX");
    // Speaker 4 is soloed with a bool. The text "5" and "1" read as speaker 5 muted. Speaker 64 is
    // past the last slot and the last child has no speaker, so both are skipped.
    tree.appendChild (juce::ValueTree ("SPEAKER_STATE").setProperty ("speaker", 4, nullptr).setProperty ("solo", true, nullptr), nullptr);
    tree.appendChild (juce::ValueTree ("SPEAKER_STATE").setProperty ("speaker", "5", nullptr).setProperty ("mute", "1", nullptr), nullptr);
    tree.appendChild (juce::ValueTree ("SPEAKER_STATE").setProperty ("speaker", 64, nullptr).setProperty ("mute", true, nullptr), nullptr);
    tree.appendChild (juce::ValueTree ("SPEAKER_STATE").setProperty ("solo", true, nullptr), nullptr);
    m->fromValueTree (tree);

    for (int s = 0; s < RoutingMatrix::maxSpeakers; ++s)
    {
        EXPECT_EQ (m->getSpeakerState (s).solo, s == 4) << s;
        EXPECT_EQ (m->getSpeakerState (s).mute, s == 5) << s;
    }
}
