#pragma once
// The foreground detail pass.

// Exponent the power table was built for; -1 means not built.
extern float _PowTableExponent;
