#pragma once

// The OAuth commands' edges bound to the program's components: the catalog's OAuth view, the stored
// OAuth credential record, discovery over HTTPS and the registered BusinessCredentialVault.

#include <memory>

#include "connectors/business_oauth_connectors.h"
#include "connectors/operation_execution.h"

namespace vir::business_oauth {

std::shared_ptr<const BusinessOAuthConnectors> program_oauth_connectors(
    business_connectors::ConnectorClock clock = business_connectors::ConnectorClock::system());

}  // namespace vir::business_oauth
