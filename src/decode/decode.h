// Percent-decoding, below the request functions and the decryption of
// parameters, which both decode values.
#pragma once

namespace velk {
namespace decode {

// The request method kinds RequestMethodKind tells apart.
inline constexpr int kMethodPost = 1;
inline constexpr int kMethodGet = 2;
inline constexpr int kMethodHead = 3;

// The request method kind, read from REQUEST_METHOD at each call (any case):
// kMethodGet, kMethodHead, or kMethodPost for POST, any other method, or
// none. Decides whether "+" decodes to a blank (only for form bodies).
int RequestMethodKind();

// Percent-decodes text in place with the "+" rule given. 0, or -1 for a
// NULL text or a broken escape (the text then keeps what the decoding left:
// the decoded bytes at its start, the rest of the input after them).
int DecodeParam(char* text, bool plus_is_blank);

// DecodeParam with the "+" rule of this request's method (VelkCgiDecodeParam).
int DecodeRequestValue(char* text);

// Decodes the value at text in place up to its end: the terminator, or
// (stop_at_amp) the first "&" of the input, which becomes the terminator.
// end is the terminator of the whole input (no NUL before it; a caller that
// decodes a line value by value measures the line once). *result is 0, or
// -1 for a broken escape (the text then keeps what that decoding left, as
// DecodeParam does). Returns where the input goes on: after the "&", or at
// the terminator; nothing from there on has changed.
char* DecodeSpan(char* text, const char* end, bool plus_is_blank, bool stop_at_amp, int* result);

}  // namespace decode
}  // namespace velk
