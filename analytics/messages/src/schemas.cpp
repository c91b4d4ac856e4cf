// Field tables of the measurement messages: field ID order, wire tag, type flags, nested schema.
// Field IDs are positions in declaration order; MeasurementBundle's differ from its tag order.
#include "analytics/messages/message.h"

#include "analytics/messages/measurement.pb.h"  // generated

namespace analytics {

// Describes each measurement, experiment and audience message as constant data, so that generic
// code can work from tables instead of a class per message. A field table lists one message's
// fields, and a schema object ties that table to the message's name, its generated descriptor and
// its struct size. Nested messages are reached through schema pointers, so the tables form a graph
// with MeasurementBatch, MeasurementConfig, ExperimentRequest and ExperimentResponse as its roots.
// Declaring every schema up front lets a table point to one defined further down, and gives these
// namespace-scope constants external linkage, which const would otherwise deny them.
// MSRPBAllSchemas exposes the full set.
extern const MSRPBSchema kMSRPBMeasurementBatchSchema;
extern const MSRPBSchema kMSRPBMeasurementBundleSchema;
extern const MSRPBSchema kMSRPBEventSchema;
extern const MSRPBSchema kMSRPBEventParamSchema;
extern const MSRPBSchema kMSRPBUserAttributeSchema;
extern const MSRPBSchema kMSRPBHashedUserDataSchema;
extern const MSRPBSchema kMSRPBAddressSchema;
extern const MSRPBSchema kMSRPBMeasurementConfigSchema;
extern const MSRPBSchema kMSRPBEventConfigSchema;
extern const MSRPBSchema kMSRPBSettingSchema;
extern const MSRPBSchema kMSRPBExperimentRequestSchema;
extern const MSRPBSchema kMSRPBAppPropertySchema;
extern const MSRPBSchema kMSRPBClientPropertySchema;
extern const MSRPBSchema kMSRPBCustomPropertySchema;
extern const MSRPBSchema kMSRPBExperimentResponseSchema;
extern const MSRPBSchema kMSRPBSdkResponseSchema;
extern const MSRPBSchema kMSRPBSnapshotSchema;
extern const MSRPBSchema kMSRPBExperimentSchema;
extern const MSRPBSchema kMSRPBFlagSchema;
extern const MSRPBSchema kMSRPBProgramSchema;
extern const MSRPBSchema kMSRPBOgtActivitiesSchema;
extern const MSRPBSchema kMSRPBOgtActivitySchema;
extern const MSRPBSchema kMSRPBRuntimeEntitySchema;
extern const MSRPBSchema kMSRPBAudienceSchema;
extern const MSRPBSchema kMSRPBEventFilterSchema;
extern const MSRPBSchema kMSRPBPropertyFilterSchema;
extern const MSRPBSchema kMSRPBFilterSchema;
extern const MSRPBSchema kMSRPBStringFilterSchema;
extern const MSRPBSchema kMSRPBNumberFilterSchema;
extern const MSRPBSchema kMSRPBResultDataSchema;
extern const MSRPBSchema kMSRPBAudienceLeafFilterResultSchema;
extern const MSRPBSchema kMSRPBDynamicFilterResultTimestampSchema;
extern const MSRPBSchema kMSRPBSequenceFilterResultTimestampSchema;

// Row layout used by all tables here: field name, wire tag, then one cardinality flag (optional or
// repeated) ORed with one type flag, then the nested schema. The schema pointer is set exactly
// when the type is kMSRPBMessage and is nullptr for scalars, strings and enums, so a new row must
// keep those two columns in step.
static const MSRPBFieldSchema kMeasurementBatchFields[] = {
    {"bundles", 1, kMSRPBRepeated | kMSRPBMessage, &kMSRPBMeasurementBundleSchema},
};
// Columns are name, field count, field table, generated descriptor, struct size and a flag. The
// count is written by hand and must match the rows above: too small hides the trailing fields, too
// large lets a reader run past the array. The descriptor and sizeof must belong to the same
// message, since a wrong sizeof still compiles. In this file the flag is true exactly when the
// message, or any message reachable through its fields, has a repeated field; here bundles makes
// it true.
const MSRPBSchema kMSRPBMeasurementBatchSchema = {"MeasurementBatch", 1, kMeasurementBatchFields, &msrpb_MeasurementBatch_msg, sizeof(msrpb_MeasurementBatch), true};

// Position and wire tag are separate numbers here. The first six rows agree, then the seventh row
// carries tag 26 and the eighth carries tag 7. Tag 27 likewise sits at row 21, ahead of tag 20.
// Rows 28 to 35 agree again, but the tags then skip values, so row 36 has tag 39 and the last row,
// 46, has tag 59. Sorting the rows by tag would renumber the field IDs, and changing a tag would
// alter the encoded bytes. Never use one number in place of the other.
static const MSRPBFieldSchema kMeasurementBundleFields[] = {
    {"protocol_version", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"events", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBEventSchema},
    {"user_attributes", 3, kMSRPBRepeated | kMSRPBMessage, &kMSRPBUserAttributeSchema},
    {"upload_timestamp_millis", 4, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"start_timestamp_millis", 5, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"end_timestamp_millis", 6, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"previous_bundle_start_timestamp_millis", 26, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"previous_bundle_end_timestamp_millis", 7, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"platform", 8, kMSRPBOptional | kMSRPBString, nullptr},
    {"os_version", 9, kMSRPBOptional | kMSRPBString, nullptr},
    {"device_model", 10, kMSRPBOptional | kMSRPBString, nullptr},
    {"user_default_language", 11, kMSRPBOptional | kMSRPBString, nullptr},
    {"timezone_offset_minutes", 12, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"install_source", 13, kMSRPBOptional | kMSRPBString, nullptr},
    {"app_id", 14, kMSRPBOptional | kMSRPBString, nullptr},
    {"unused_15", 15, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"app_version", 16, kMSRPBOptional | kMSRPBString, nullptr},
    {"library_version", 17, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"uploading_library_version", 18, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"resettable_device_id", 19, kMSRPBOptional | kMSRPBString, nullptr},
    {"vendor_device_id", 27, kMSRPBOptional | kMSRPBString, nullptr},
    {"limited_ad_tracking", 20, kMSRPBOptional | kMSRPBBool, nullptr},
    {"app_instance_id", 21, kMSRPBOptional | kMSRPBString, nullptr},
    {"unused_22", 22, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"bundle_sequence_index", 23, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"health_monitor_sample", 24, kMSRPBOptional | kMSRPBString, nullptr},
    {"vov_app_id", 25, kMSRPBOptional | kMSRPBString, nullptr},
    {"unused_28", 28, kMSRPBOptional | kMSRPBBool, nullptr},
    {"audience_evaluation_results", 29, kMSRPBRepeated | kMSRPBMessage, &kMSRPBAudienceLeafFilterResultSchema},
    {"didezidi_installation_id", 30, kMSRPBOptional | kMSRPBString, nullptr},
    {"app_version_major", 31, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"app_version_minor", 32, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"app_version_release", 33, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"unused_34", 34, kMSRPBOptional | kMSRPBString, nullptr},
    {"config_version", 35, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"upload_retry_count", 39, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"dudid_app_id", 41, kMSRPBOptional | kMSRPBString, nullptr},
    {"experiment_ids", 45, kMSRPBRepeated | kMSRPBUInt32, nullptr},
    {"bundle_checksum", 47, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"unused_50", 50, kMSRPBOptional | kMSRPBString, nullptr},
    {"consent_signals", 52, kMSRPBOptional | kMSRPBString, nullptr},
    {"att_authorization_status", 53, kMSRPBOptional | kMSRPBEnum, nullptr},
    {"unused_55", 55, kMSRPBOptional | kMSRPBBool, nullptr},
    {"unused_57", 57, kMSRPBOptional | kMSRPBString, nullptr},
    {"unused_58", 58, kMSRPBOptional | kMSRPBBool, nullptr},
    {"hashed_user_data", 59, kMSRPBOptional | kMSRPBMessage, &kMSRPBHashedUserDataSchema},
};
// The count is 46 although the highest tag is 59, because tags such as 36 to 38, 40 and 42 to 44
// have no row. Count rows when editing; the last tag gives the wrong answer.
const MSRPBSchema kMSRPBMeasurementBundleSchema = {"MeasurementBundle", 46, kMeasurementBundleFields, &msrpb_MeasurementBundle_msg, sizeof(msrpb_MeasurementBundle), true};

// From here on, position and tag coincide in every table, counting rows from one. Inserting a row
// in the middle would break that and shift the IDs of the rows after it; appending one leaves the
// existing IDs alone.
static const MSRPBFieldSchema kEventFields[] = {
    {"params", 1, kMSRPBRepeated | kMSRPBMessage, &kMSRPBEventParamSchema},
    {"name", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"timestamp_millis", 3, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"previous_timestamp_millis", 4, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"unused_5", 5, kMSRPBOptional | kMSRPBInt32, nullptr},
};
const MSRPBSchema kMSRPBEventSchema = {"Event", 5, kEventFields, &msrpb_Event_msg, sizeof(msrpb_Event), true};

// The value fields are independent optionals, so nothing in the table stops several from being set
// at once or none at all. The param_value row points back to this same schema, which lets a
// parameter hold a list of nested parameters.
static const MSRPBFieldSchema kEventParamFields[] = {
    {"name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"string_value", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"int_value", 3, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"float_value", 4, kMSRPBOptional | kMSRPBFloat, nullptr},
    {"double_value", 5, kMSRPBOptional | kMSRPBDouble, nullptr},
    {"param_value", 6, kMSRPBRepeated | kMSRPBMessage, &kMSRPBEventParamSchema},
};
// Because the schema refers to itself, code that walks schemas rather than message data has to
// remember what it has visited, or it will never finish. Walking an actual message ends when its
// nested lists run out.
const MSRPBSchema kMSRPBEventParamSchema = {"EventParam", 6, kEventParamFields, &msrpb_EventParam_msg, sizeof(msrpb_EventParam), true};

// Carries the same value kinds as EventParam, but the leading timestamp pushes each shared field
// up by one: name is tag 2 instead of 1, string_value 3 instead of 2, and double_value 6 instead
// of 5. Tags and field IDs therefore can't be shared between the two messages.
static const MSRPBFieldSchema kUserAttributeFields[] = {
    {"set_timestamp_millis", 1, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"name", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"string_value", 3, kMSRPBOptional | kMSRPBString, nullptr},
    {"int_value", 4, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"float_value", 5, kMSRPBOptional | kMSRPBFloat, nullptr},
    {"double_value", 6, kMSRPBOptional | kMSRPBDouble, nullptr},
};
// The flag is false because all six fields are single scalars or strings, with no list and no
// nested message.
const MSRPBSchema kMSRPBUserAttributeSchema = {"UserAttribute", 6, kUserAttributeFields, &msrpb_UserAttribute_msg, sizeof(msrpb_UserAttribute), false};

// The two values are plain single strings; only address leads to another schema.
static const MSRPBFieldSchema kHashedUserDataFields[] = {
    {"value_1", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"value_2", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"address", 3, kMSRPBOptional | kMSRPBMessage, &kMSRPBAddressSchema},
};
// A nested message alone does not turn the flag on. Address has no repeated field either, so it
// stays false here; adding a list to Address would mean changing the flag in both schemas.
const MSRPBSchema kMSRPBHashedUserDataSchema = {"HashedUserData", 3, kHashedUserDataFields, &msrpb_HashedUserData_msg, sizeof(msrpb_HashedUserData), false};

// Seven single strings with tags 1 to 7. The table gives them no individual format or meaning, so
// code that fills them must agree on which line holds what.
static const MSRPBFieldSchema kAddressFields[] = {
    {"line_1", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"line_2", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"line_3", 3, kMSRPBOptional | kMSRPBString, nullptr},
    {"line_4", 4, kMSRPBOptional | kMSRPBString, nullptr},
    {"line_5", 5, kMSRPBOptional | kMSRPBString, nullptr},
    {"line_6", 6, kMSRPBOptional | kMSRPBString, nullptr},
    {"line_7", 7, kMSRPBOptional | kMSRPBString, nullptr},
};
const MSRPBSchema kMSRPBAddressSchema = {"Address", 7, kAddressFields, &msrpb_Address_msg, sizeof(msrpb_Address), false};

// Root of the configuration tree. Four of its nine fields are message lists: settings,
// event_config, audiences and dynamic_event_editing, the last holding Program messages. A field
// name shared with MeasurementBundle does not imply a shared tag: dudid_app_id is tag 7 here and
// tag 41 there.
static const MSRPBFieldSchema kMeasurementConfigFields[] = {
    {"version", 1, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"zuderu_app_id", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"opaque_int32", 3, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"settings", 4, kMSRPBRepeated | kMSRPBMessage, &kMSRPBSettingSchema},
    {"event_config", 5, kMSRPBRepeated | kMSRPBMessage, &kMSRPBEventConfigSchema},
    {"audiences", 6, kMSRPBRepeated | kMSRPBMessage, &kMSRPBAudienceSchema},
    {"dudid_app_id", 7, kMSRPBOptional | kMSRPBString, nullptr},
    {"opaque_bool", 8, kMSRPBOptional | kMSRPBBool, nullptr},
    {"dynamic_event_editing", 9, kMSRPBRepeated | kMSRPBMessage, &kMSRPBProgramSchema},
};
const MSRPBSchema kMSRPBMeasurementConfigSchema = {"MeasurementConfig", 9, kMeasurementConfigFields, &msrpb_MeasurementConfig_msg, sizeof(msrpb_MeasurementConfig), true};

// All four fields are optional, so an entry can carry a name and leave out the flags or the
// sampling rate. Readers need to decide how an absent value differs from an explicit false or
// zero.
static const MSRPBFieldSchema kEventConfigFields[] = {
    {"name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"blocklisted", 2, kMSRPBOptional | kMSRPBBool, nullptr},
    {"custom_conversion", 3, kMSRPBOptional | kMSRPBBool, nullptr},
    {"sampling_rate", 4, kMSRPBOptional | kMSRPBInt32, nullptr},
};
const MSRPBSchema kMSRPBEventConfigSchema = {"EventConfig", 4, kEventConfigFields, &msrpb_EventConfig_msg, sizeof(msrpb_EventConfig), false};

// A name and value pair in which the value is text whatever it represents, so any numeric or
// boolean reading of it happens in the consumer.
static const MSRPBFieldSchema kSettingFields[] = {
    {"name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"value", 2, kMSRPBOptional | kMSRPBString, nullptr},
};
const MSRPBSchema kMSRPBSettingSchema = {"Setting", 2, kSettingFields, &msrpb_Setting_msg, sizeof(msrpb_Setting), false};

// Pairs one app-wide AppProperty with a list of ClientProperty entries, so facts about the device
// and app are sent once rather than repeated for each SDK.
static const MSRPBFieldSchema kExperimentRequestFields[] = {
    {"app_property", 1, kMSRPBOptional | kMSRPBMessage, &kMSRPBAppPropertySchema},
    {"client_properties", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBClientPropertySchema},
};
const MSRPBSchema kMSRPBExperimentRequestSchema = {"ExperimentRequest", 2, kExperimentRequestFields, &msrpb_ExperimentRequest_msg, sizeof(msrpb_ExperimentRequest), true};

static const MSRPBFieldSchema kAppPropertyFields[] = {
    {"platform", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"os_version", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"device_model", 3, kMSRPBOptional | kMSRPBString, nullptr},
    {"language", 4, kMSRPBOptional | kMSRPBString, nullptr},
    {"bundle_id", 5, kMSRPBOptional | kMSRPBString, nullptr},
    {"from_app_store", 6, kMSRPBOptional | kMSRPBBool, nullptr},
    {"library_version", 7, kMSRPBOptional | kMSRPBInt64, nullptr},
};
// False, as each field is a single scalar or string. The enclosing ExperimentRequest is still
// true, because of its own client_properties list.
const MSRPBSchema kMSRPBAppPropertySchema = {"AppProperty", 7, kAppPropertyFields, &msrpb_AppProperty_msg, sizeof(msrpb_AppProperty), false};

// One entry per client, with its own open-ended list of name and value pairs in custom_properties.
// That list is what makes the schema's flag true.
static const MSRPBFieldSchema kClientPropertyFields[] = {
    {"sdk_name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"diversion_id", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"sdk_version", 3, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"app_id", 4, kMSRPBOptional | kMSRPBString, nullptr},
    {"custom_properties", 5, kMSRPBRepeated | kMSRPBMessage, &kMSRPBCustomPropertySchema},
};
const MSRPBSchema kMSRPBClientPropertySchema = {"ClientProperty", 5, kClientPropertyFields, &msrpb_ClientProperty_msg, sizeof(msrpb_ClientProperty), true};

// Same shape as Setting, yet it needs its own schema because the descriptor and struct size are
// those of a different generated type.
static const MSRPBFieldSchema kCustomPropertyFields[] = {
    {"name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"value", 2, kMSRPBOptional | kMSRPBString, nullptr},
};
const MSRPBSchema kMSRPBCustomPropertySchema = {"CustomProperty", 2, kCustomPropertyFields, &msrpb_CustomProperty_msg, sizeof(msrpb_CustomProperty), false};

// Snapshots can arrive by two routes: directly in the snapshots list, or one at a time inside an
// SdkResponse, next to that response's status. Both routes use the same Snapshot schema, so a
// change to it affects both.
static const MSRPBFieldSchema kExperimentResponseFields[] = {
    {"snapshots", 1, kMSRPBRepeated | kMSRPBMessage, &kMSRPBSnapshotSchema},
    {"sdk_responses", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBSdkResponseSchema},
};
const MSRPBSchema kMSRPBExperimentResponseSchema = {"ExperimentResponse", 2, kExperimentResponseFields, &msrpb_ExperimentResponse_msg, sizeof(msrpb_ExperimentResponse), true};

static const MSRPBFieldSchema kSdkResponseFields[] = {
    {"sdk_name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"status", 2, kMSRPBOptional | kMSRPBEnum, nullptr},
    {"snapshot", 3, kMSRPBOptional | kMSRPBMessage, &kMSRPBSnapshotSchema},
};
// None of the three fields is repeated, but the flag is true because snapshot leads to Snapshot,
// whose experiments field is a list. The flag has to be worked out over the whole subtree, not
// just this table.
const MSRPBSchema kMSRPBSdkResponseSchema = {"SdkResponse", 3, kSdkResponseFields, &msrpb_SdkResponse_msg, sizeof(msrpb_SdkResponse), true};

// Middle layer of the experiment tree: a snapshot names an SDK and holds its experiments, and each
// experiment holds its flags.
static const MSRPBFieldSchema kSnapshotFields[] = {
    {"sdk_name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"experiments", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBExperimentSchema},
};
const MSRPBSchema kMSRPBSnapshotSchema = {"Snapshot", 2, kSnapshotFields, &msrpb_Snapshot_msg, sizeof(msrpb_Snapshot), true};

// The ID is a signed Int32 here, while experiment_ids in MeasurementBundle is a list of UInt32.
// Code that copies an ID from one to the other converts between signed and unsigned.
static const MSRPBFieldSchema kExperimentFields[] = {
    {"experiment_id", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"flags", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBFlagSchema},
};
const MSRPBSchema kMSRPBExperimentSchema = {"Experiment", 2, kExperimentFields, &msrpb_Experiment_msg, sizeof(msrpb_Experiment), true};

// Like EventParam, a name plus independent optional values, but with a different order and set of
// types: int_value is tag 2 and string_value tag 3, the reverse of EventParam, and there is a
// bool_value but no float_value.
static const MSRPBFieldSchema kFlagFields[] = {
    {"name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"int_value", 2, kMSRPBOptional | kMSRPBInt64, nullptr},
    {"string_value", 3, kMSRPBOptional | kMSRPBString, nullptr},
    {"double_value", 4, kMSRPBOptional | kMSRPBDouble, nullptr},
    {"bool_value", 5, kMSRPBOptional | kMSRPBBool, nullptr},
};
const MSRPBSchema kMSRPBFlagSchema = {"Flag", 5, kFlagFields, &msrpb_Flag_msg, sizeof(msrpb_Flag), false};

// Instructions are a list of RuntimeEntity trees, while ogt_activities is a single wrapper message
// whose own list holds the activities.
static const MSRPBFieldSchema kProgramFields[] = {
    {"instructions", 1, kMSRPBRepeated | kMSRPBMessage, &kMSRPBRuntimeEntitySchema},
    {"ogt_activities", 2, kMSRPBOptional | kMSRPBMessage, &kMSRPBOgtActivitiesSchema},
};
const MSRPBSchema kMSRPBProgramSchema = {"Program", 2, kProgramFields, &msrpb_Program_msg, sizeof(msrpb_Program), true};

// A wrapper around one list. It gives Program a single optional field to carry, so an absent
// wrapper can be told apart from a present one with no activities.
static const MSRPBFieldSchema kOgtActivitiesFields[] = {
    {"activities", 1, kMSRPBRepeated | kMSRPBMessage, &kMSRPBOgtActivitySchema},
};
const MSRPBSchema kMSRPBOgtActivitiesSchema = {"OgtActivities", 1, kOgtActivitiesFields, &msrpb_OgtActivities_msg, sizeof(msrpb_OgtActivities), true};

// The data entries use the same RuntimeEntity schema as Program's instructions, so one routine can
// handle both.
static const MSRPBFieldSchema kOgtActivityFields[] = {
    {"name", 1, kMSRPBOptional | kMSRPBString, nullptr},
    {"data", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBRuntimeEntitySchema},
};
const MSRPBSchema kMSRPBOgtActivitySchema = {"OgtActivity", 2, kOgtActivityFields, &msrpb_OgtActivity_msg, sizeof(msrpb_OgtActivity), true};

// A recursive node: value lists child entities of this same type, and the remaining fields hold
// the type, a function name or a single scalar. The table does not tie type to the field that
// should be filled, so a reader has to check both.
static const MSRPBFieldSchema kRuntimeEntityFields[] = {
    {"type", 1, kMSRPBOptional | kMSRPBEnum, nullptr},
    {"value", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBRuntimeEntitySchema},
    {"function_name", 3, kMSRPBOptional | kMSRPBString, nullptr},
    {"string_value", 4, kMSRPBOptional | kMSRPBString, nullptr},
    {"boolean_value", 5, kMSRPBOptional | kMSRPBBool, nullptr},
    {"number_value", 6, kMSRPBOptional | kMSRPBDouble, nullptr},
};
// Self-referencing like EventParam, and also reachable from Program by two paths, so a walk over
// schemas needs to track visited ones here as well.
const MSRPBSchema kMSRPBRuntimeEntitySchema = {"RuntimeEntity", 6, kRuntimeEntityFields, &msrpb_RuntimeEntity_msg, sizeof(msrpb_RuntimeEntity), true};

// Property filters come before event filters, with tags 2 and 3. They are separate lists with
// separate schemas, and each filter carries its own filter_id.
static const MSRPBFieldSchema kAudienceFields[] = {
    {"audience_id", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"property_filters", 2, kMSRPBRepeated | kMSRPBMessage, &kMSRPBPropertyFilterSchema},
    {"event_filters", 3, kMSRPBRepeated | kMSRPBMessage, &kMSRPBEventFilterSchema},
    {"reserved_flag_4", 4, kMSRPBOptional | kMSRPBBool, nullptr},
    {"reserved_flag_5", 5, kMSRPBOptional | kMSRPBBool, nullptr},
};
const MSRPBSchema kMSRPBAudienceSchema = {"Audience", 5, kAudienceFields, &msrpb_Audience_msg, sizeof(msrpb_Audience), true};

// Holds a list of Filter conditions plus an optional event_count_filter that uses NumberFilter
// directly, without the Filter wrapper, so it has no complement or parameter_name of its own.
static const MSRPBFieldSchema kEventFilterFields[] = {
    {"filter_id", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"event_name", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"filters", 3, kMSRPBRepeated | kMSRPBMessage, &kMSRPBFilterSchema},
    {"reserved_flag_4", 4, kMSRPBOptional | kMSRPBBool, nullptr},
    {"event_count_filter", 5, kMSRPBOptional | kMSRPBMessage, &kMSRPBNumberFilterSchema},
    {"dynamic", 6, kMSRPBOptional | kMSRPBBool, nullptr},
    {"sequence", 7, kMSRPBOptional | kMSRPBBool, nullptr},
    {"session_scoped", 8, kMSRPBOptional | kMSRPBBool, nullptr},
};
const MSRPBSchema kMSRPBEventFilterSchema = {"EventFilter", 8, kEventFilterFields, &msrpb_EventFilter_msg, sizeof(msrpb_EventFilter), true};

// Close to EventFilter but not interchangeable: filter is a single message rather than a list, and
// the three trailing booleans use tags 4 to 6 instead of 6 to 8.
static const MSRPBFieldSchema kPropertyFilterFields[] = {
    {"filter_id", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"property_name", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"filter", 3, kMSRPBOptional | kMSRPBMessage, &kMSRPBFilterSchema},
    {"dynamic", 4, kMSRPBOptional | kMSRPBBool, nullptr},
    {"sequence", 5, kMSRPBOptional | kMSRPBBool, nullptr},
    {"session_scoped", 6, kMSRPBOptional | kMSRPBBool, nullptr},
};
// True without any repeated field of its own. The path is filter, then string_filter in Filter,
// then expression_list in StringFilter, which is a list. Removing that list would turn the flag
// false in all three schemas, but EventFilter would stay true because of its filters list.
const MSRPBSchema kMSRPBPropertyFilterSchema = {"PropertyFilter", 6, kPropertyFilterFields, &msrpb_PropertyFilter_msg, sizeof(msrpb_PropertyFilter), true};

// String and number conditions are two separate optional messages, so the schema allows both or
// neither to be present. The complement and parameter_name fields sit beside them and apply to the
// filter as a whole.
static const MSRPBFieldSchema kFilterFields[] = {
    {"string_filter", 1, kMSRPBOptional | kMSRPBMessage, &kMSRPBStringFilterSchema},
    {"number_filter", 2, kMSRPBOptional | kMSRPBMessage, &kMSRPBNumberFilterSchema},
    {"complement", 3, kMSRPBOptional | kMSRPBBool, nullptr},
    {"parameter_name", 4, kMSRPBOptional | kMSRPBString, nullptr},
};
const MSRPBSchema kMSRPBFilterSchema = {"Filter", 4, kFilterFields, &msrpb_Filter_msg, sizeof(msrpb_Filter), true};

// The expression_list row is repeated without being a message, so its schema pointer stays
// nullptr. The nested-schema column follows the type, not the cardinality.
static const MSRPBFieldSchema kStringFilterFields[] = {
    {"match_type", 1, kMSRPBOptional | kMSRPBEnum, nullptr},
    {"expression", 2, kMSRPBOptional | kMSRPBString, nullptr},
    {"case_sensitive", 3, kMSRPBOptional | kMSRPBBool, nullptr},
    {"expression_list", 4, kMSRPBRepeated | kMSRPBString, nullptr},
};
const MSRPBSchema kMSRPBStringFilterSchema = {"StringFilter", 4, kStringFilterFields, &msrpb_StringFilter_msg, sizeof(msrpb_StringFilter), true};

// The comparison operands are strings, not numeric fields, so whoever evaluates the filter must
// parse them and handle text that isn't a number. The match_as_float flag travels in the same
// message.
static const MSRPBFieldSchema kNumberFilterFields[] = {
    {"comparison_type", 1, kMSRPBOptional | kMSRPBEnum, nullptr},
    {"match_as_float", 2, kMSRPBOptional | kMSRPBBool, nullptr},
    {"comparison_value", 3, kMSRPBOptional | kMSRPBString, nullptr},
    {"min_comparison_value", 4, kMSRPBOptional | kMSRPBString, nullptr},
    {"max_comparison_value", 5, kMSRPBOptional | kMSRPBString, nullptr},
};
const MSRPBSchema kMSRPBNumberFilterSchema = {"NumberFilter", 5, kNumberFilterFields, &msrpb_NumberFilter_msg, sizeof(msrpb_NumberFilter), false};

// Two lists of unsigned 64-bit words followed by two lists of timestamp messages. The words must
// be kept unsigned: storing them in a signed type would change how values with the top bit set
// compare and shift right.
static const MSRPBFieldSchema kResultDataFields[] = {
    {"status", 1, kMSRPBRepeated | kMSRPBUInt64, nullptr},
    {"results", 2, kMSRPBRepeated | kMSRPBUInt64, nullptr},
    {"dynamic_filter_timestamps", 3, kMSRPBRepeated | kMSRPBMessage, &kMSRPBDynamicFilterResultTimestampSchema},
    {"sequence_filter_timestamps", 4, kMSRPBRepeated | kMSRPBMessage, &kMSRPBSequenceFilterResultTimestampSchema},
};
const MSRPBSchema kMSRPBResultDataSchema = {"ResultData", 4, kResultDataFields, &msrpb_ResultData_msg, sizeof(msrpb_ResultData), true};

// Both current_data and previous_data use the ResultData schema, so they have the same layout and
// can be compared field by field. Either may be absent, since both are optional.
static const MSRPBFieldSchema kAudienceLeafFilterResultFields[] = {
    {"audience_id", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"current_data", 2, kMSRPBOptional | kMSRPBMessage, &kMSRPBResultDataSchema},
    {"previous_data", 3, kMSRPBOptional | kMSRPBMessage, &kMSRPBResultDataSchema},
    {"new_audience", 4, kMSRPBOptional | kMSRPBBool, nullptr},
};
// True only through ResultData, because none of the four fields here is repeated.
const MSRPBSchema kMSRPBAudienceLeafFilterResultSchema = {"AudienceLeafFilterResult", 4, kAudienceLeafFilterResultFields, &msrpb_AudienceLeafFilterResult_msg, sizeof(msrpb_AudienceLeafFilterResult), true};

// Holds one timestamp for each filter_id, in contrast to the sequence variant below, which holds a
// list.
static const MSRPBFieldSchema kDynamicFilterResultTimestampFields[] = {
    {"filter_id", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"eval_timestamp", 2, kMSRPBOptional | kMSRPBInt64, nullptr},
};
const MSRPBSchema kMSRPBDynamicFilterResultTimestampSchema = {"DynamicFilterResultTimestamp", 2, kDynamicFilterResultTimestampFields, &msrpb_DynamicFilterResultTimestamp_msg, sizeof(msrpb_DynamicFilterResultTimestamp), false};

// The second field is a repeated Int64 named eval_timestamps, where the dynamic variant has a
// single eval_timestamp. That one difference makes the flag true here and false there.
static const MSRPBFieldSchema kSequenceFilterResultTimestampFields[] = {
    {"filter_id", 1, kMSRPBOptional | kMSRPBInt32, nullptr},
    {"eval_timestamps", 2, kMSRPBRepeated | kMSRPBInt64, nullptr},
};
const MSRPBSchema kMSRPBSequenceFilterResultTimestampSchema = {"SequenceFilterResultTimestamp", 2, kSequenceFilterResultTimestampFields, &msrpb_SequenceFilterResultTimestamp_msg, sizeof(msrpb_SequenceFilterResultTimestamp), true};

// Returns a reference to one shared list, built on the first call; C++11 and later guarantee that
// concurrent first calls build it only once. The pointers refer to namespace-scope constants, so
// callers must not delete them.
const std::vector<const MSRPBSchema*>& MSRPBAllSchemas() {
  // This list is maintained by hand and currently matches the declarations at the top, in the same
  // order. A new schema needs a declaration, a definition and an entry here; leaving out the entry
  // still compiles, but code that iterates over the list won't see that message.
  static const std::vector<const MSRPBSchema*> all = {
      &kMSRPBMeasurementBatchSchema,
      &kMSRPBMeasurementBundleSchema,
      &kMSRPBEventSchema,
      &kMSRPBEventParamSchema,
      &kMSRPBUserAttributeSchema,
      &kMSRPBHashedUserDataSchema,
      &kMSRPBAddressSchema,
      &kMSRPBMeasurementConfigSchema,
      &kMSRPBEventConfigSchema,
      &kMSRPBSettingSchema,
      &kMSRPBExperimentRequestSchema,
      &kMSRPBAppPropertySchema,
      &kMSRPBClientPropertySchema,
      &kMSRPBCustomPropertySchema,
      &kMSRPBExperimentResponseSchema,
      &kMSRPBSdkResponseSchema,
      &kMSRPBSnapshotSchema,
      &kMSRPBExperimentSchema,
      &kMSRPBFlagSchema,
      &kMSRPBProgramSchema,
      &kMSRPBOgtActivitiesSchema,
      &kMSRPBOgtActivitySchema,
      &kMSRPBRuntimeEntitySchema,
      &kMSRPBAudienceSchema,
      &kMSRPBEventFilterSchema,
      &kMSRPBPropertyFilterSchema,
      &kMSRPBFilterSchema,
      &kMSRPBStringFilterSchema,
      &kMSRPBNumberFilterSchema,
      &kMSRPBResultDataSchema,
      &kMSRPBAudienceLeafFilterResultSchema,
      &kMSRPBDynamicFilterResultTimestampSchema,
      &kMSRPBSequenceFilterResultTimestampSchema,
  };
  return all;
}

}  // namespace analytics
