/*
 * Maps any speed to the index of the nearest entry in a fixed table, and fills a combo box in
 * table order so that the same index selects its item.
 */
#include "workbench/wblinks.h"

#include <QComboBox>

#include <iterator>

namespace {

struct LinkSpeed {
    uint32_t kbps;
    const char* name;
};

// Must stay in ascending order: the search stops at the first entry not below `speed`.
constexpr LinkSpeed kSpeeds[] = {{56, "56Kbps"},      {128, "128Kbps"},  {512, "512Kbps"},  {1544, "1.544Mbps"},
                                 {3000, "3Mbps"},     {10000, "10Mbps"}, {45000, "45Mbps"}, {100000, "100Mbps"},
                                 {155000, "155Mbps"}, {1000000, "1Gbps"}};
constexpr int kCount = static_cast<int>(std::size(kSpeeds));

}  // namespace

int NearestLinkSpeed(uint32_t speed) {
    if (speed <= kSpeeds[0].kbps) return 0;
    if (speed >= kSpeeds[kCount - 1].kbps) return kCount - 1;
    int above = 1;
    while (kSpeeds[above].kbps < speed) ++above;
    if (kSpeeds[above].kbps == speed) return above;
    // Here `speed` lies strictly between two entries, so neither unsigned difference wraps. 2000
    // is 1000 below 3000 and 456 above 1544, giving index 3.
    const uint32_t up = kSpeeds[above].kbps - speed;
    const uint32_t down = speed - kSpeeds[above - 1].kbps;
    return down <= up ? above - 1 : above;
}

void FillLinkSpeedList(QComboBox* box, uint32_t speed) {
    for (const LinkSpeed& s : kSpeeds) box->addItem(QString::fromLatin1(s.name), QVariant::fromValue(s.kbps));
    // The index counts from the box's first item, so the box must be empty on entry.
    box->setCurrentIndex(NearestLinkSpeed(speed));
}
