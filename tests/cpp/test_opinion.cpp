#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fixtures.hpp"
#include "opinion/opinion.hpp"

namespace opix {
namespace {

using testing::bits;

TEST(Opinion, ValidationRefusesOutOfRangeAndNaNButKeepsTheValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(Opinion(nan, 0.0f, 0.0f, 0.0f), std::range_error);
    EXPECT_THROW(Opinion(0.5f, 0.5f, nan, 0.0f), std::range_error);
    EXPECT_THROW(Opinion(0.3f, 0.3f, 0.4f, 1.5f), std::range_error);
    EXPECT_NO_THROW(Opinion(-0.0f, 1.0f, 0.0f, 0.0f));
    EXPECT_NO_THROW(Opinion(0.5f, 0.5f, 0.000001f, 0.0f));
    EXPECT_THROW(Opinion(0.5f, 0.5f, 0.000002f, 0.0f), std::range_error);

    Opinion opinion;
    EXPECT_THROW(opinion.set_parameters(2.0f, 0.0f, 0.0f, 0.0f), std::range_error);
    EXPECT_EQ(opinion.b, 2.0f);
}

TEST(Opinion, TextFormsAgreeOnOrdinaryValues) {
    const Opinion opinion(0.7f, 0.2f, 0.1f, 0.5f);
    EXPECT_EQ(opinion.to_string(), "b = 0.7, d = 0.2, u = 0.1, a = 0.5");
    EXPECT_EQ(Opinion().to_string(), "b = 0, d = 0, u = 0, a = 0");
}

TEST(Operators, ModifyTrustClampsAndTaxesDogmaticTrust) {
    Opinion out(0.0f, 0.0f, 1.0f, 0.25f);
    modify_trust(Opinion(1.0f, 0.0f, 0.0f, 0.0f), 0.0f, out);
    EXPECT_EQ(out.b, 0.95f);
    EXPECT_EQ(out.d, 0.05f);
    EXPECT_EQ(out.u, 1.0f);  // untouched
    EXPECT_EQ(out.a, 0.25f);

    BSL_SM model;
    model.trust_from_mcc(0.8f);
    modify_trust(model.trust, 0.9f, out);
    EXPECT_EQ(out.b, 0.0f);
    EXPECT_EQ(bits(out.d), bits(model.trust.d + model.trust.b));

    // The tax never takes more belief than a dogmatic trust has left.
    for (const auto& [belief, offset] : {std::pair{0.0f, 0.0f}, {0.03f, 0.0f}, {0.6f, 0.7f}, {0.3f, 0.27f}}) {
        const Opinion trust(belief, 1.0f - belief, 0.0f, 0.0f);
        modify_trust(trust, offset, out);
        EXPECT_EQ(out.b, 0.0f) << belief << " " << offset;
        EXPECT_EQ(out.d, trust.d + trust.b) << belief << " " << offset;
    }
}

TEST(Operators, TrustDiscountingReadsItsInputsBeforeWriting) {
    // Discounting an opinion into the trust it is discounted by must use the
    // trust as it was.
    const Opinion information(0.8f, 0.2f, 0.0f, 0.5f);
    Opinion trust(0.5f, 0.25f, 0.25f, 0.0f);
    information.trust_discounting(trust, trust);
    EXPECT_EQ(trust.b, 0.5f * 0.8f);
    EXPECT_EQ(trust.d, 0.5f * 0.2f);
}

TEST(Operators, AverageFusionOfDogmaticOpinionsIsTheirMean) {
    const std::vector<Opinion> opinions = {
        {0.2f, 0.8f, 0.0f, 0.0f}, {0.4f, 0.6f, 0.0f, 0.0f}, {0.5f, 0.3f, 0.2f, 0.0f}};
    const Opinion fused = average_fusion(opinions);
    EXPECT_EQ(fused.b, (0.2f + 0.4f) / 2.0f);
    EXPECT_EQ(fused.u, 0.0f);
    EXPECT_EQ(fused.d, std::fabs(1.0f - fused.b));
    EXPECT_THROW(average_fusion(std::vector<Opinion>{}), std::invalid_argument);
}

TEST(Operators, AverageFusionOfManyConfidentOpinionsDoesNotUnderflow) {
    std::vector<Opinion> opinions;
    for (int i = 0; i < 40; ++i) opinions.emplace_back(i % 2 ? 0.9f : 0.5f, i % 2 ? 0.05f : 0.45f, 0.05f, 0.0f);
    const Opinion fused = average_fusion(opinions);
    // Equal uncertainties: the fused belief is the mean belief, the
    // uncertainty that of one source.
    EXPECT_NEAR(fused.b, 0.7f, 1e-6f);
    EXPECT_NEAR(fused.u, 0.05f, 1e-6f);
    EXPECT_NO_THROW(fused.validate_opinions());

    // So many that the products underflow in double as well: equal opinions
    // fuse to themselves.
    const std::vector<Opinion> alike(10000, Opinion(0.5f, 0.2f, 0.3f, 0.0f));
    const Opinion same = average_fusion(alike);
    EXPECT_NEAR(same.b, 0.5f, 1e-6f);
    EXPECT_NEAR(same.u, 0.3f, 1e-6f);

    // A single dogmatic opinion among them takes all the weight.
    opinions.emplace_back(0.37f, 0.63f, 0.0f, 0.0f);
    const Opinion dogmatic = average_fusion(opinions);
    EXPECT_EQ(dogmatic.b, 0.37f);
    EXPECT_EQ(dogmatic.u, 0.0f);
}

}  // namespace
}  // namespace opix
