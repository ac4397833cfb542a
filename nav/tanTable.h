// The tangents of the bearing search's whole-degree angles (tanTable.cpp).
#ifndef TANTABLE_H
#define TANTABLE_H

const int tanDegrees = 361;

// tanOfDegree[d] is tan((double)(d / 57.29578f)), d = 0..360.
extern const double tanOfDegree[tanDegrees];

#endif
