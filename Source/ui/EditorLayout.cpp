/*
 * Computes the window's layout from plain sizes and rectangles. It covers the transform that fits
 * the fixed design surface into the window, the split of a cell into caption and control, and the
 * centring of a row of equal cells. It also merges neighbouring cards into rows with dividers. No
 * component is needed to call any of it.
 */
#include "ui/EditorLayout.h"

#include <algorithm>
#include <cmath>

namespace arv::editorLayout
{
// Scales uniformly by the tighter axis, then centres. For a 1860 x 1000 window, s = min(1.5,
// 1.174) = 1.174, giving a surface about 1455 wide, offset about 202 across and 0 down.
std::optional<juce::AffineTransform> contentTransformFor (float windowWidth, float windowHeight)
{
    if (! (std::isfinite (windowWidth) && std::isfinite (windowHeight)) || windowWidth <= 0.0f || windowHeight <= 0.0f)
        return std::nullopt;

    const auto s = std::min (windowWidth / (float) designWidth, windowHeight / (float) designHeight);
    return juce::AffineTransform::scale (s).translated ((windowWidth - (float) designWidth * s) * 0.5f,
                                                        (windowHeight - (float) designHeight * s) * 0.5f);
}

// For example, a 100 x 60 cell at the origin gives h1 = 50, a caption of (7, 5, 86, 21) and a
// control of (10, 26, 80, 29).
CellParts cellParts (juce::Rectangle<int> cell)
{
    const auto h1 = std::max (0, cell.getHeight() - 10);
    const auto ch = std::min (h1, 21);
    return { { cell.getX() + 7, cell.getY() + 5, std::max (0, cell.getWidth() - 14), ch },
             { cell.getX() + 10, cell.getY() + 5 + ch, std::max (0, cell.getWidth() - 20), std::max (0, h1 - ch) } };
}

// The area width minus the gaps is split evenly, capped at maxCellWidth, and the row is centred.
// For example, width 300, count 3, max 80: 99 is capped to 80, total 242, x0 29, giving cells at
// 29, 110 and 191.
std::vector<juce::Rectangle<int>> rowCells (juce::Rectangle<int> area, int count, int maxCellWidth)
{
    std::vector<juce::Rectangle<int>> cells;

    if (count <= 0)
        return cells;

    const auto gaps = count - 1;
    const auto width = std::min ((area.getWidth() - gaps) / count, maxCellWidth);
    const auto total = gaps + count * width;
    const auto x0 = area.getWidth() / 2 + area.getX() - total / 2;

    for (int k = 0; k < count; ++k)
        cells.emplace_back (x0 + k * (width + 1), area.getY(), width, area.getHeight());

    return cells;
}

bool cardComesFirst (const juce::Rectangle<float>& a, const juce::Rectangle<float>& b) noexcept
{
    if (std::abs (a.getY() - b.getY()) > 1.0f)
        return a.getY() < b.getY();
    return a.getX() < b.getX();
}

// Each sorted card starts a row, and the cards after it join while their top and height stay
// within 1 unit and the gap is at most 64. A divider goes midway between each pair of joined
// neighbours.
std::vector<CardRow> cardRows (std::vector<juce::Rectangle<float>> cards)
{
    std::sort (cards.begin(), cards.end(), cardComesFirst);
    std::vector<CardRow> rows;

    for (size_t i = 0; i < cards.size();)
    {
        CardRow row { cards[i], {} };
        auto previous = cards[i];

        for (++i; i < cards.size(); ++i)
        {
            const auto& card = cards[i];
            const bool joins = std::abs (card.getY() - row.bounds.getY()) <= 1.0f &&
                               std::abs (card.getHeight() - row.bounds.getHeight()) <= 1.0f && card.getX() - row.bounds.getRight() <= 64.0f;
            if (! joins)
                break;

            row.dividerXs.push_back ((previous.getRight() + card.getX()) * 0.5f);
            // When either rectangle is empty, the other one is taken as it is.
            row.bounds = row.bounds.isEmpty() ? card : (card.isEmpty() ? row.bounds : row.bounds.getUnion (card));
            previous = card;
        }

        rows.push_back (std::move (row));
    }

    return rows;
}

// For example, a device named Cam with index 2 gives "Cam  [2]".
juce::String cameraItemText (const CameraDeviceInfo& device) { return device.name + "  [" + juce::String (device.index) + "]"; }
} // namespace arv::editorLayout
