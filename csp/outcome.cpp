#include "csp/outcome.h"

namespace csp {

BOOL finish(Outcome outcome) {
    switch (outcome.kind_) {
    case Outcome::Kind::Ok:
        return TRUE;
    case Outcome::Kind::Error:
        SetLastError(outcome.code_);
        return FALSE;
    }
    return FALSE;
}

}  // namespace csp
