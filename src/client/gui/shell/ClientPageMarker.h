// The marker the server embeds in its own pages: an HTML comment holding the
// product's fixed UUID in canonical upper-case form (53 characters). The
// client recognises a server page by it; the test pages carry it too.
#pragma once

constexpr char kServerPageMarker[] = "<!-- MY_UUID=7E2B9C40-3F1A-4D6E-8B52-C9A0F4D71E36 -->";
