// Encoder: cycles counted over one second, and their running total.
#ifndef ENCODER_H
#define ENCODER_H

void initEncoder(void);
int getEncoderCounts(void);
int getTotalEncoderCounts(void);

#endif
