// SPDX-License-Identifier: MIT
// What the plug-in exports: the boundary entry points and data carry DIDO_API, and
// everything else is built with hidden visibility.
#pragma once

#define DIDO_API __attribute__((visibility("default")))
