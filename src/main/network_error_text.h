#pragma once

#include "core/endpoints.h"
#include "core/error.h"

namespace torvane {

// What a player reads when a play or an app start fails on a transfer whose text is the HTTP
// library's ("HTTP status server error (503) for url (…)", "error sending request for url (…): …"):
// a French sentence that names the service and says what to do, e.g. "Le serveur des versions de
// Mojang ne répond pas (HTTP 503). Réessaie dans quelques minutes.", around the original error as
// its cause (the support log keeps the library's text, and whether the host was out of reach).
// Any other error (the launcher's own texts, a context such as "lib fabric …") is returned as is.
Error player_error(Error error, const Endpoints& endpoints);

}  // namespace torvane
