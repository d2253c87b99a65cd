// The token a secure phone asks the host to sign.
#pragma once

#include <array>
#include <cstdint>

#include "rsa_signature.h"

using AuthToken = std::array<uint8_t, AUTH_TOKEN_SIZE>;

// Fresh random bytes from the kernel; false when it has none to give.
bool make_auth_token(AuthToken& token);
