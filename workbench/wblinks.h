// The network-link speeds a job's parameters offer, in kilobits per
// second, and the choice of the listed speed nearest a stored one.
#pragma once

#include <cstdint>

class QComboBox;

// The index of the listed speed nearest `speed`; the lower of two equally
// near ones.
int NearestLinkSpeed(uint32_t speed);
// Fills `box` with the speeds' names, each with its speed as item data,
// and selects the one nearest `speed`.
void FillLinkSpeedList(QComboBox* box, uint32_t speed);
