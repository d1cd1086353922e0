/*
 * Declares the functions that supply the registry's field lists. They share one signature, no
 * arguments and a new vector by value, because kClassTable stores them as function pointers.
 * wiCommonFields is not in that table; buildClassRegistry calls it directly, before the others. A
 * new class needs a declaration here, a definition and a row in the table, as nothing registers
 * itself.
 */
#pragma once
// The field lists of the registry, one function per class, each in display order. Split by
// class group over the files of this folder; only buildClassRegistry calls them.

#include <vector>

#include "model/classes.h"

namespace pelkar::registry {

// classes/workitem.cpp
std::vector<Field> wiCommonFields();
// This function and the six after it must not repeat a key of wiCommonFields, since withCommon
// joins the lists without merging them.
std::vector<Field> incidentFields();
std::vector<Field> serviceRequestFields();
std::vector<Field> changeRequestFields();
std::vector<Field> problemFields();
std::vector<Field> releaseRecordFields();
std::vector<Field> manualActivityFields();
std::vector<Field> reviewActivityFields();

// classes/config.cpp
std::vector<Field> knowledgeArticleFields();
std::vector<Field> auditDocumentFields();
std::vector<Field> templateFields();
std::vector<Field> queueFields();
std::vector<Field> groupFields();
std::vector<Field> serviceOfferingFields();
std::vector<Field> requestOfferingFields();
std::vector<Field> announcementFields();
std::vector<Field> sloFields();
std::vector<Field> calendarFields();
std::vector<Field> subscriptionFields();
std::vector<Field> emailTemplateFields();
std::vector<Field> workflowFields();
std::vector<Field> userRoleFields();
std::vector<Field> connectorFields();

// classes/customer.cpp
std::vector<Field> organisationFields();
std::vector<Field> userFields();
std::vector<Field> windowsComputerFields();
std::vector<Field> printerFields();
std::vector<Field> securityIncidentFields();
std::vector<Field> networkDeviceFields();
std::vector<Field> providerContractFields();
std::vector<Field> networkSiteFields();
std::vector<Field> removableMediaFields();
std::vector<Field> softwareItemFields();
std::vector<Field> businessServiceFields();
std::vector<Field> mobileDeviceFields();
std::vector<Field> personalDeviceFields();
// The order of declarations has no effect on the registry: this class comes last in kClassTable.
std::vector<Field> credentialFields();

// classes/m365.cpp
std::vector<Field> sharePointSiteFields();
std::vector<Field> entraGroupFields();
std::vector<Field> mailboxFields();
std::vector<Field> licenseFields();
std::vector<Field> intuneAppFields();
std::vector<Field> intunePolicyFields();
// The file grouping does not decide the kind either; the table gives this class "ci".
std::vector<Field> maintenancePlanFields();
std::vector<Field> appointmentFields();

// classes/ops.cpp
std::vector<Field> complianceAuditFields();
std::vector<Field> remoteSessionFields();
std::vector<Field> monitorFields();
std::vector<Field> ruleFields();
std::vector<Field> overrideFields();
std::vector<Field> alertFields();

}  // namespace pelkar::registry
