#pragma once

#include "tracking/HeadTrackingTypes.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <vector>

/** The window's geometry and texts as plain functions of their inputs (any thread), so they are
    checked without building a window. */
namespace arv::editorLayout
{
/** Every control is placed once on this surface; the window scales the surface as a whole. */
constexpr int designWidth = 1240;
constexpr int designHeight = 852;

/** The surface scaled uniformly to fit a window of w x h and centred in it; nothing for a window
    without area (a scale of 0 is a singular transform, which a component must never get). */
std::optional<juce::AffineTransform> contentTransformFor (float windowWidth, float windowHeight);

/** A control cell: the caption on top (at most 21 high) and the control below, inset from the card. */
struct CellParts
{
    juce::Rectangle<int> caption, control;
};
CellParts cellParts (juce::Rectangle<int> cell);

/** count cells at most maxCellWidth wide, 1 unit apart, centred in area as one row. */
std::vector<juce::Rectangle<int>> rowCells (juce::Rectangle<int> area, int count, int maxCellWidth);

/** Cards sorted top to bottom, then left to right (rows within 1 unit count as one). */
bool cardComesFirst (const juce::Rectangle<float>& a, const juce::Rectangle<float>& b) noexcept;

/** Neighbouring cards of one height on one line, drawn as a single card with dividers between them. */
struct CardRow
{
    juce::Rectangle<float> bounds;
    std::vector<float> dividerXs;
};
std::vector<CardRow> cardRows (std::vector<juce::Rectangle<float>> cards);

/** The camera box's item for a device: its name, two blanks, and its index in brackets. */
juce::String cameraItemText (const CameraDeviceInfo& device);

/** Title of the room-size section. */
inline const char* const roomSizeTitle = "ROOM SIZE  |  metres  |  2.00 - 10.00";

/** The routing page's help line. */
inline const char* const routingHint = "Routing Matrix  |  click: toggle  |  wheel: 0.5 dB  |  Shift+wheel: 0.1 dB";
} // namespace arv::editorLayout
