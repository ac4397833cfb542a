// GPS reader.
//
// A window is 256 consecutive characters of the stream, not aligned to the
// sentences. getDim takes a field only from a sentence that lies whole in
// the window, from its "$" to its "*hh", whose checksum is right and whose
// fields are each in their own form: a window edge, a lost character or
// line noise must never become a position.
#include "GPS.h"

#include "vnx_hwlib.h"

const int dataIn = 0;
const int notRaw = 1;
const int inBaudRate = 4800;

char str[buff];

void initGps(void)
{
    pinInput(dataIn);
    pinOutput(1);
    pinLow(1);
    SERbauds[dataIn] = inBaudRate;
}

void getGPSString(void)
{
    for (int i = 0; i < buff; ++i) {
        str[i] = 0;
    }
    // Exactly 256 receive calls: a time-out (-1) or an unprintable byte
    // takes up its position as a NUL.
    for (int i = 0; i < buff; ++i) {
        unsigned char temp = (unsigned char)recv_byte(dataIn, notRaw);
        if (temp >= 32 && temp <= 126) {
            str[i] = (char)temp;
        }
    }
}

// The window read by position; its end reads as NUL.
static char at(int k)
{
    return (k >= 0 && k < buff) ? str[k] : 0;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

static int isAddressChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static int isDigit(char c)
{
    return c >= '0' && c <= '9';
}

static int allDigits(int from, int to)
{
    for (int i = from; i < to; ++i) {
        if (!isDigit(str[i])) {
            return 0;
        }
    }
    return 1;
}

// The value of the digits from `from` up to `to` (a few at most), or -1.
static int digitsValue(int from, int to)
{
    int v = 0;
    for (int i = from; i < to; ++i) {
        if (!isDigit(str[i])) {
            return -1;
        }
        v = v * 10 + (str[i] - '0');
    }
    return v;
}

// Digits with at most one point, digits on both sides of it; a leading
// minus when `sign` allows it.
static int isNumber(int from, int to, int sign)
{
    if (sign && from < to && str[from] == '-') {
        ++from;
    }
    int before = 0;
    int after = 0;
    int point = 0;
    for (int i = from; i < to; ++i) {
        if (isDigit(str[i])) {
            if (point) {
                ++after;
            } else {
                ++before;
            }
        } else if (str[i] == '.' && !point) {
            point = 1;
        } else {
            return 0;
        }
    }
    return before > 0 && (!point || after > 0);
}

// hhmmss, optionally a point and decimals.
static int isTime(int from, int to)
{
    if (to - from < 6) {
        return 0;
    }
    int hh = digitsValue(from, from + 2);
    int mm = digitsValue(from + 2, from + 4);
    int ss = digitsValue(from + 4, from + 6);
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) {
        return 0;
    }
    return to == from + 6 || (str[from + 6] == '.' && to > from + 7 && allDigits(from + 7, to));
}

// ddmm. (two degree digits) or dddmm. (three), the point where the form
// puts it, then decimals or nothing; minutes 0 to 59. Digits alone, or
// minutes of 60 and more (a cold start's 8960.000000), are no position:
// castDim would make 0 of the one and a value past the degree of the other.
static int isAngle(int from, int to, int degreeDigits, int maxDegrees)
{
    int point = from + degreeDigits + 2;
    if (point >= to || str[point] != '.') {
        return 0;
    }
    int degrees = digitsValue(from, from + degreeDigits);
    int minutes = digitsValue(from + degreeDigits, point);
    return degrees >= 0 && degrees <= maxDegrees && minutes >= 0 && minutes <= 59 && allDigits(point + 1, to);
}

static int isLetter(int from, int to, char a, char b)
{
    return to == from + 1 && (str[from] == a || str[from] == b);
}

// Field `index` (1: time) of a GGA sentence, from `from` up to `to`, not
// empty, in the form that field takes.
static int fieldWellFormed(int index, int from, int to)
{
    switch (index) {
    case 1:
        return isTime(from, to);
    case 2:
        return isAngle(from, to, 2, 90);
    case 3:
        return isLetter(from, to, 'N', 'S');
    case 4:
        return isAngle(from, to, 3, 180);
    case 5:
        return isLetter(from, to, 'E', 'W');
    case 6:
        return to == from + 1 && isDigit(str[from]);  // fix quality
    case 7:
        return to - from <= 2 && allDigits(from, to);  // satellites in use
    case 9:
    case 11:
        return isNumber(from, to, 1);  // altitude and geoid separation, in metres
    case 10:
    case 12:
        return isLetter(from, to, 'M', 'M');
    case 14:
        return allDigits(from, to);  // reference station
    default:
        return isNumber(from, to, 0);  // dilution, age of corrections, and what some receivers add
    }
}

// The fields between the comma after the address (at `from`) and the "*"
// (at `end`) each empty or in their own form. Line noise that the checksum
// cannot see (bits that cancel in the XOR) mostly leaves a field that no
// receiver writes.
static int fieldsWellFormed(int from, int end)
{
    int index = 1;
    int start = from + 1;
    for (int i = from + 1; i <= end; ++i) {
        if (i < end && str[i] != ',') {
            continue;
        }
        if (i > start && !fieldWellFormed(index, start, i)) {
            return 0;
        }
        ++index;
        start = i + 1;
    }
    return 1;
}

// With the marker pair at k and k+1: the position of the sentence's "*"
// when the pair ends the five-character address right after a "$", a comma
// follows, and the sentence lies whole in the window with a right checksum;
// otherwise -1.
static int checkedSentenceEnd(int k)
{
    int dollar = k - 4;
    if (at(dollar) != '$' || at(k + 2) != ',') {
        return -1;
    }
    for (int j = dollar + 1; j <= k + 1; ++j) {
        if (!isAddressChar(at(j))) {
            return -1;
        }
    }
    unsigned sum = 0;
    int j = dollar + 1;
    for (;; ++j) {
        char c = at(j);
        if (c == '*') {
            break;
        }
        if (c == 0 || c == '$') {
            return -1;  // cut by the window, a lost character, or a new sentence
        }
        sum ^= (unsigned char)c;
    }
    int hi = hexValue(at(j + 1));
    int lo = hexValue(at(j + 2));
    if (hi < 0 || lo < 0 || (unsigned)(hi * 16 + lo) != sum) {
        return -1;
    }
    // The forms are those of a fix (GGA); other sentences keep to their
    // checksum alone.
    int fix = at(k - 1) == 'G' && at(k) == 'G' && at(k + 1) == 'A';
    if (fix && !fieldsWellFormed(k + 2, j)) {
        return -1;
    }
    return j;
}

int getDim(char *dim, int comDel, char p1, char p2)
{
    int aquired = 0;
    for (int i = 0; i < sBuff; ++i) {
        dim[i] = 0;
    }

    for (int k = 0; k < buff - 1 && !aquired; ++k) {
        if (str[k] != p1 || str[k + 1] != p2) {
            continue;
        }
        int end = checkedSentenceEnd(k);
        if (end < 0) {
            continue;
        }
        // Count commas inside this sentence only.
        int pos = k + 1;
        int commas = 0;
        while (commas < comDel && pos < end) {
            if (str[pos] == ',') {
                ++commas;
            }
            ++pos;
        }
        if (commas < comDel) {
            continue;
        }
        int len = 0;
        while (pos + len < end && str[pos + len] != ',') {
            ++len;
        }
        // Empty (no fix) or longer than the buffer can hold with its NUL:
        // this sentence does not give the field.
        if (len == 0 || len > sBuff - 1) {
            continue;
        }
        for (int i = 0; i < len; ++i) {
            dim[i] = str[pos + i];
        }
        aquired = 1;
    }
    return aquired;
}

int castDim(char *dim)
{
    char min[8] = {0};
    char fracMin[8] = {0};

    int point = -1;
    for (int i = 0; i < 6; ++i) {
        if (dim[i] == '.') {
            point = i;
            break;
        }
        if (dim[i] == 0) {
            break;
        }
    }
    if (point < 0) {
        return 0;
    }
    // The two minute digits before the point, or as many as the field has.
    int first = point >= 2 ? point - 2 : 0;
    for (int i = first, j = 0; i < point; ++i, ++j) {
        min[j] = dim[i];
    }
    // Four decimals: fewer are right-padded with zeros, more are cut.
    int ended = 0;
    for (int j = 0; j < 4; ++j) {
        int i = point + 1 + j;
        char c = (!ended && i < sBuff) ? dim[i] : 0;
        if (c == 0) {
            ended = 1;
            c = '0';
        }
        fracMin[j] = c;
    }
    int minutes = do_str2num(min, 0);
    int fraction = do_str2num(fracMin, 0);
    return (int)((unsigned)minutes * 600000u + (unsigned)fraction * 60u);
}
