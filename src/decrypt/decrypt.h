// The decryption of parameters inside the library (include/velkcgi/decrypt.h,
// without the C edge).
#pragma once

namespace velk::decrypt {

// The line with its encrypted field decrypted in place
// (VelkCgiDetectAndDecryptParamLine).
char* DetectAndDecryptParamLine(char* line);
// One encrypted value decrypted in place (VelkCgiDecryptParam).
int DecryptParam(char* text);

}  // namespace velk::decrypt
