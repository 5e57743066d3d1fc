#include "tracking/FaceLandmarks.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace arv;

TEST (FaceLandmarks, AbsentMatrixIsAllNaNAndIndicesCoverTheSolveAndOverlay)
{
    for (auto v : makeAbsentFaceTransformMatrix())
        EXPECT_TRUE (std::isnan (v));

    EXPECT_EQ (FaceMeshIndex::minimumForPoseSolve, 292);
    EXPECT_EQ (FaceMeshIndex::minimumForOverlay, 363);
    EXPECT_EQ (FaceLandmark {}.weight, 1.0f);
}
