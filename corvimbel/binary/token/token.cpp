/*
 * Translates between protocol strings and their short numeric tokens, in both directions. Going
 * from number to text is a plain read from one of the constant tables. Going from text to number
 * uses a hash index built from the same tables on first use and only read afterwards. Both kinds
 * of token share one code: the table position for single-byte tokens, and 256 plus the position
 * across all dictionaries for double-byte ones. The public functions split that code back into a
 * byte or a dictionary and index pair.
 */
#include "corvimbel/binary/token/token.h"

#include <array>
#include <cstring>
#include <string>

namespace corvimbel::binary::token {
namespace {

// The tables keep eight tokens a line, with the index of the first at the end, so a
// token is found by its number.
// clang-format off

// Single-byte tokens; the byte value is the index.
constexpr std::array<std::string_view, 236> kSingleByte = {{
    "", "xmlstreamstart", "xmlstreamend", "s.whatsapp.net", "type", "participant", "from", "receipt",  // 0
    "id", "notification", "disappearing_mode", "status", "jid", "broadcast", "user", "devices",  // 8
    "device_hash", "to", "offline", "message", "result", "class", "xmlns", "duration",  // 16
    "notify", "iq", "t", "ack", "g.us", "enc", "urn:xmpp:whatsapp:push", "presence",  // 24
    "config_value", "picture", "verified_name", "config_code", "key-index-list", "contact", "mediatype", "routing_info",  // 32
    "edge_routing", "get", "read", "urn:xmpp:ping", "fallback_hostname", "0", "chatstate", "business_hours_config",  // 40
    "unavailable", "download_buckets", "skmsg", "verified_level", "composing", "handshake", "device-list", "media",  // 48
    "text", "fallback_ip4", "media_conn", "device", "creation", "location", "config", "item",  // 56
    "fallback_ip6", "count", "w:profile:picture", "image", "business", "2", "hostname", "call-creator",  // 64
    "display_name", "relaylatency", "platform", "abprops", "success", "msg", "offline_preview", "prop",  // 72
    "key-index", "v", "day_of_week", "pkmsg", "version", "1", "ping", "w:p",  // 80
    "download", "video", "set", "specific_hours", "props", "primary", "unknown", "hash",  // 88
    "commerce_experience", "last", "subscribe", "max_buckets", "call", "profile", "member_since_text", "close_time",  // 96
    "call-id", "sticker", "mode", "participants", "value", "query", "profile_options", "open_time",  // 104
    "code", "list", "host", "ts", "contacts", "upload", "lid", "preview",  // 112
    "update", "usync", "w:stats", "delivery", "auth_ttl", "context", "fail", "cart_enabled",  // 120
    "appdata", "category", "atn", "direct_connection", "decrypt-fail", "relay_id", "mmg-fallback.whatsapp.net", "target",  // 128
    "available", "name", "last_id", "mmg.whatsapp.net", "categories", "401", "is_new", "index",  // 136
    "tctoken", "ip4", "token_id", "latency", "recipient", "edit", "ip6", "add",  // 144
    "thumbnail-document", "26", "paused", "true", "identity", "stream:error", "key", "sidelist",  // 152
    "background", "audio", "3", "thumbnail-image", "biz-cover-photo", "cat", "gcm", "thumbnail-video",  // 160
    "error", "auth", "deny", "serial", "in", "registration", "thumbnail-link", "remove",  // 168
    "00", "gif", "thumbnail-gif", "tag", "capability", "multicast", "item-not-found", "description",  // 176
    "business_hours", "config_expo_key", "md-app-state", "expiration", "fallback", "ttl", "300", "md-msg-hist",  // 184
    "device_orientation", "out", "w:m", "open_24h", "side_list", "token", "inactive", "01",  // 192
    "document", "te2", "played", "encrypt", "msgr", "hide", "direct_path", "12",  // 200
    "state", "not-authorized", "url", "terminate", "signature", "status-revoke-delay", "02", "te",  // 208
    "linked_accounts", "trusted_contact", "timezone", "ptt", "kyc-id", "privacy_token", "readreceipts", "appointment_only",  // 216
    "address", "expected_ts", "privacy", "7", "android", "interactive", "device-identity", "enabled",  // 224
    "attribute_padding", "1080", "03", "screen_height",  // 232
}};

// The first index is the dictionary, the second the token in it. A token's number is its position,
// so adding or removing an entry in the middle renumbers the ones after it. Too many entries fail
// to compile, but too few are quietly filled with empty texts, which Hash can't take.
constexpr std::array<std::array<std::string_view, 256>, 4> kDoubleByte = {{
  {{
    "read-self", "active", "fbns", "protocol", "reaction", "screen_width", "heartbeat", "deviceid",  // 0
    "2:47DEQpj8", "uploadfieldstat", "voip_settings", "retry", "priority", "longitude", "conflict", "false",  // 8
    "ig_professional", "replaced", "preaccept", "cover_photo", "uncompressed", "encopt", "ppic", "04",  // 16
    "passive", "status-revoke-drop", "keygen", "540", "offer", "rate", "opus", "latitude",  // 24
    "w:gp2", "ver", "4", "business_profile", "medium", "sender", "prev_v_id", "email",  // 32
    "website", "invited", "sign_credential", "05", "transport", "skey", "reason", "peer_abtest_bucket",  // 40
    "America/Sao_Paulo", "appid", "refresh", "100", "06", "404", "101", "104",  // 48
    "107", "102", "109", "103", "member_add_mode", "105", "transaction-id", "110",  // 56
    "106", "outgoing", "108", "111", "tokens", "followers", "ig_handle", "self_pid",  // 64
    "tue", "dec", "thu", "joinable", "peer_pid", "mon", "features", "wed",  // 72
    "peer_device_presence", "pn", "delete", "07", "fri", "audio_duration", "admin", "connected",  // 80
    "delta", "rcat", "disable", "collection", "08", "480", "sat", "phash",  // 88
    "all", "invite", "accept", "critical_unblock_low", "group_update", "signed_credential", "blinded_credential", "eph_setting",  // 96
    "net", "09", "background_location", "refresh_id", "Asia/Kolkata", "privacy_mode_ts", "account_sync", "voip_payload_type",  // 104
    "service_areas", "acs_public_key", "v_id", "0a", "fallback_class", "relay", "actual_actors", "metadata",  // 112
    "w:biz", "5", "connected-limit", "notice", "0b", "host_storage", "fb_page", "subject",  // 120
    "privatestats", "invis", "groupadd", "010", "note.m4r", "uuid", "0c", "8000",  // 128
    "sun", "372", "1020", "stage", "1200", "720", "canonical", "fb",  // 136
    "011", "video_duration", "0d", "1140", "superadmin", "012", "Opening.m4r", "keystore_attestation",  // 144
    "dleq_proof", "013", "timestamp", "ab_key", "w:sync:app:state", "0e", "vertical", "600",  // 152
    "p_v_id", "6", "likes", "014", "500", "1260", "creator", "0f",  // 160
    "rte", "destination", "group", "group_info", "syncd_anti_tampering_fatal_exception_enabled", "015", "dl_bw", "Asia/Jakarta",  // 168
    "vp8/h.264", "online", "1320", "fb:multiway", "10", "timeout", "016", "nse_retry",  // 176
    "urn:xmpp:whatsapp:dirty", "017", "a_v_id", "web_shops_chat_header_button_enabled", "nse_call", "inactive-upgrade", "none", "web",  // 184
    "groups", "2250", "mms_hot_content_timespan_in_seconds", "contact_blacklist", "nse_read", "suspended_group_deletion_notification", "binary_version", "018",  // 192
    "https://www.whatsapp.com/otp/copy/", "reg_push", "shops_hide_catalog_attachment_entrypoint", "server_sync", ".", "ephemeral_messages_allowed_values", "019", "mms_vcache_aggregation_enabled",  // 200
    "iphone", "America/Argentina/Buenos_Aires", "01a", "mms_vcard_autodownload_size_kb", "nse_ver", "shops_header_dropdown_menu_item", "dhash", "catalog_status",  // 208
    "communities_mvp_new_iqs_serverprop", "blocklist", "default", "11", "ephemeral_messages_enabled", "01b", "original_dimensions", "8",  // 216
    "mms4_media_retry_notification_encryption_enabled", "mms4_server_error_receipt_encryption_enabled", "original_image_url", "sync", "multiway", "420", "companion_enc_static", "shops_profile_drawer_entrypoint",  // 224
    "01c", "vcard_as_document_size_kb", "status_video_max_duration", "request_image_url", "01d", "regular_high", "s_t", "abt",  // 232
    "share_ext_min_preliminary_image_quality", "01e", "32", "syncd_key_rotation_enabled", "data_namespace", "md_downgrade_read_receipts2", "patch", "polltype",  // 240
    "ephemeral_messages_setting", "userrate", "15", "partial_pjpeg_bw_threshold", "played-self", "catalog_exists", "01f", "mute_v2",  // 248
  }},
  {{
    "reject", "dirty", "announcement", "020", "13", "9", "status_video_max_bitrate", "fb:thrift_iq",  // 0
    "offline_batch", "022", "full", "ctwa_first_business_reply_logging", "h.264", "smax_id", "group_description_length", "https://www.whatsapp.com/otp/code",  // 8
    "status_image_max_edge", "smb_upsell_business_profile_enabled", "021", "web_upgrade_to_md_modal", "14", "023", "s_o", "smaller_video_thumbs_status_enabled",  // 16
    "media_max_autodownload", "960", "blocking_status", "peer_msg", "joinable_group_call_client_version", "group_call_video_maximization_enabled", "return_snapshot", "high",  // 24
    "America/Mexico_City", "entry_point_block_logging_enabled", "pop", "024", "1050", "16", "1380", "one_tap_calling_in_group_chat_size",  // 32
    "regular_low", "inline_joinable_education_enabled", "hq_image_max_edge", "locked", "America/Bogota", "smb_biztools_deeplink_enabled", "status_image_quality", "1088",  // 40
    "025", "payments_upi_intent_transaction_limit", "voip", "w:g2", "027", "md_pin_chat_enabled", "026", "multi_scan_pjpeg_download_enabled",  // 48
    "shops_product_grid", "transaction_id", "ctwa_context_enabled", "20", "fna", "hq_image_quality", "alt_jpeg_doc_detection_quality", "group_call_max_participants",  // 56
    "pkey", "America/Belem", "image_max_kbytes", "web_cart_v1_1_order_message_changes_enabled", "ctwa_context_enterprise_enabled", "urn:xmpp:whatsapp:account", "840", "Asia/Kuala_Lumpur",  // 64
    "max_participants", "video_remux_after_repair_enabled", "stella_addressbook_restriction_type", "660", "900", "780", "context_menu_ios13_enabled", "mute-state",  // 72
    "ref", "payments_request_messages", "029", "frskmsg", "vcard_max_size_kb", "sample_buffer_gif_player_enabled", "match_last_seen", "510",  // 80
    "4983", "video_max_bitrate", "028", "w:comms:chat", "17", "frequently_forwarded_max", "groups_privacy_blacklist", "Asia/Karachi",  // 88
    "02a", "web_download_document_thumb_mms_enabled", "02b", "hist_sync", "biz_block_reasons_version", "1024", "18", "web_is_direct_connection_for_plm_transparent",  // 96
    "view_once_write", "file_max_size", "paid_convo_id", "online_privacy_setting", "video_max_edge", "view_once_read", "enhanced_storage_management", "multi_scan_pjpeg_encoding_enabled",  // 104
    "ctwa_context_forward_enabled", "video_transcode_downgrade_enable", "template_doc_mime_types", "hq_image_bw_threshold", "30", "body", "u_aud_limit_sil_restarts_ctrl", "other",  // 112
    "participating", "w:biz:directory", "1110", "vp8", "4018", "meta", "doc_detection_image_max_edge", "image_quality",  // 120
    "1170", "02c", "smb_upsell_chat_banner_enabled", "key_expiry_time_second", "pid", "stella_interop_enabled", "19", "linked_device_max_count",  // 128
    "md_device_sync_enabled", "02d", "02e", "360", "enhanced_block_enabled", "ephemeral_icon_in_forwarding", "paid_convo_status", "gif_provider",  // 136
    "project_name", "server-error", "canonical_url_validation_enabled", "wallpapers_v2", "syncd_clear_chat_delete_chat_enabled", "medianotify", "02f", "shops_required_tos_version",  // 144
    "vote", "reset_skey_on_id_change", "030", "image_max_edge", "multicast_limit_global", "ul_bw", "21", "25",  // 152
    "5000", "poll", "570", "22", "031", "1280", "WhatsApp", "032",  // 160
    "bloks_shops_enabled", "50", "upload_host_switching_enabled", "web_ctwa_context_compose_enabled", "ptt_forwarded_features_enabled", "unblocked", "partial_pjpeg_enabled", "fbid:devices",  // 168
    "height", "ephemeral_group_query_ts", "group_join_permissions", "order", "033", "alt_jpeg_status_quality", "migrate", "popular-bank",  // 176
    "win_uwp_deprecation_killswitch_enabled", "web_download_status_thumb_mms_enabled", "blocking", "url_text", "035", "web_forwarding_limit_to_groups", "1600", "val",  // 184
    "1000", "syncd_msg_date_enabled", "bank-ref-id", "max_subject", "payments_web_enabled", "web_upload_document_thumb_mms_enabled", "size", "request",  // 192
    "ephemeral", "24", "receipt_agg", "ptt_remember_play_position", "sampling_weight", "enc_rekey", "mute_always", "037",  // 200
    "034", "23", "036", "action", "click_to_chat_qr_enabled", "width", "disabled", "038",  // 208
    "md_blocklist_v2", "played_self_enabled", "web_buttons_message_enabled", "flow_id", "clear", "450", "fbid:thread", "bloks_session_state",  // 216
    "America/Lima", "attachment_picker_refresh", "download_host_switching_enabled", "1792", "u_aud_limit_sil_restarts_test2", "custom_urls", "device_fanout", "optimistic_upload",  // 224
    "2000", "key_cipher_suite", "web_smb_upsell_in_biz_profile_enabled", "e", "039", "siri_post_status_shortcut", "pair-device", "lg",  // 232
    "lc", "stream_attribution_url", "model", "mspjpeg_phash_gen", "catalog_send_all", "new_multi_vcards_ui", "share_biz_vcard_enabled", "-",  // 240
    "clean", "200", "md_blocklist_v2_server", "03b", "03a", "web_md_migration_experience", "ptt_conversation_waveform", "u_aud_limit_sil_restarts_test1",  // 248
  }},
  {{
    "64", "ptt_playback_speed_enabled", "web_product_list_message_enabled", "paid_convo_ts", "27", "manufacturer", "psp-routing", "grp_uii_cleanup",  // 0
    "ptt_draft_enabled", "03c", "business_initiated", "web_catalog_products_onoff", "web_upload_link_thumb_mms_enabled", "03e", "mediaretry", "35",  // 8
    "hfm_string_changes", "28", "America/Fortaleza", "max_keys", "md_mhfs_days", "streaming_upload_chunk_size", "5541", "040",  // 16
    "03d", "2675", "03f", "...", "512", "mute", "48", "041",  // 24
    "alt_jpeg_quality", "60", "042", "md_smb_quick_reply", "5183", "c", "1343", "40",  // 32
    "1230", "043", "044", "mms_cat_v1_forward_hot_override_enabled", "user_notice", "ptt_waveform_send", "047", "Asia/Calcutta",  // 40
    "250", "md_privacy_v2", "31", "29", "128", "md_messaging_enabled", "046", "crypto",  // 48
    "690", "045", "enc_iv", "75", "failure", "ptt_oot_playback", "Qx7mLpW2vRt9ZkN4bHs8JdF3yCg6TnV1eUq5rXo", "w",  // 56
    "048", "2201", "web_large_files_ui", "Asia/Makassar", "812", "status_collapse_muted", "1334", "257",  // 64
    "2HP4dm", "049", "patches", "1290", "43cY6T", "America/Caracas", "web_sticker_maker", "campaign",  // 72
    "ptt_pausable_enabled", "33", "42", "attestation", "biz", "04b", "query_linked", "s",  // 80
    "125", "04a", "810", "availability", "1411", "responsiveness_v2_m1", "catalog_not_created", "34",  // 88
    "America/Santiago", "1465", "enc_p", "04d", "status_info", "04f", "key_version", "..",  // 96
    "04c", "04e", "md_group_notification", "1598", "1215", "web_cart_enabled", "37", "630",  // 104
    "1920", "2394", "-1", "vcard", "38", "elapsed", "36", "828",  // 112
    "peer", "pricing_category", "1245", "invalid", "stella_ios_enabled", "2687", "45", "1528",  // 120
    "39", "u_is_redial_audio_1104_ctrl", "1025", "1455", "58", "2524", "2603", "054",  // 128
    "bsp_system_message_enabled", "web_pip_redesign", "051", "verify_apps", "1974", "1272", "1322", "1755",  // 136
    "052", "70", "050", "1063", "1135", "1361", "80", "1096",  // 144
    "1828", "1851", "1251", "1921", "key_config_id", "1254", "1566", "1252",  // 152
    "2525", "critical_block", "1669", "max_available", "w:auth:backup:token", "product", "2530", "870",  // 160
    "1022", "participant_uuid", "web_cart_on_off", "1255", "1432", "1867", "41", "1415",  // 168
    "1440", "240", "1204", "1608", "1690", "1846", "1483", "1687",  // 176
    "1749", "69", "url_number", "053", "1325", "1040", "365", "59",  // 184
    "Asia/Riyadh", "1177", "test_recommended", "057", "1612", "43", "1061", "1518",  // 192
    "1635", "055", "1034", "1375", "750", "1430", "event_code", "1682",  // 200
    "503", "55", "865", "78", "1309", "1365", "44", "America/Guayaquil",  // 208
    "535", "LIMITED", "1377", "1613", "1420", "1599", "1822", "05a",  // 216
    "1681", "password", "1111", "1214", "1376", "1478", "47", "1082",  // 224
    "4282", "Europe/Istanbul", "1307", "46", "058", "1124", "256", "rate-overlimit",  // 232
    "retail", "u_a_socket_err_fix_succ_test", "1292", "1370", "1388", "520", "861", "psa",  // 240
    "regular", "1181", "1766", "05b", "1183", "1213", "1304", "1537",  // 248
  }},
  {{
    "1724", "profile_picture", "1071", "1314", "1605", "407", "990", "1710",  // 0
    "746", "pricing_model", "056", "059", "061", "1119", "6027", "65",  // 8
    "877", "1607", "05d", "917", "seen", "1516", "49", "470",  // 16
    "973", "1037", "1350", "1394", "1480", "1796", "keys", "794",  // 24
    "1536", "1594", "2378", "1333", "1524", "1825", "116", "309",  // 32
    "52", "808", "827", "909", "495", "1660", "361", "957",  // 40
    "google", "1357", "1565", "1967", "996", "1775", "586", "736",  // 48
    "1052", "1670", "bank", "177", "1416", "2194", "2222", "1454",  // 56
    "1839", "1275", "53", "997", "1629", "6028", "smba", "1378",  // 64
    "1410", "05c", "1849", "727", "create", "1559", "536", "1106",  // 72
    "1310", "1944", "670", "1297", "1316", "1762", "en", "1148",  // 80
    "1295", "1551", "1853", "1890", "1208", "1784", "7200", "05f",  // 88
    "178", "1283", "1332", "381", "643", "1056", "1238", "2024",  // 96
    "2387", "179", "981", "1547", "1705", "05e", "290", "903",  // 104
    "1069", "1285", "2436", "062", "251", "560", "582", "719",  // 112
    "56", "1700", "2321", "325", "448", "613", "777", "791",  // 120
    "51", "488", "902", "Asia/Almaty", "is_hidden", "1398", "1527", "1893",  // 128
    "1999", "2367", "2642", "237", "busy", "065", "067", "233",  // 136
    "590", "993", "1511", "54", "723", "860", "363", "487",  // 144
    "522", "605", "995", "1321", "1691", "1865", "2447", "2462",  // 152
    "NON_TRANSACTIONAL", "433", "871", "432", "1004", "1207", "2032", "2050",  // 160
    "2379", "2446", "279", "636", "703", "904", "248", "370",  // 168
    "691", "700", "1068", "1655", "2334", "060", "063", "364",  // 176
    "533", "534", "567", "1191", "1210", "1473", "1827", "069",  // 184
    "701", "2531", "514", "prev_dhash", "064", "496", "790", "1046",  // 192
    "1139", "1505", "1521", "1108", "207", "544", "637", "final",  // 200
    "1173", "1293", "1694", "1939", "1951", "1993", "2353", "2515",  // 208
    "504", "601", "857", "modify", "spam_request", "p_121_aa_1101_test4", "866", "1427",  // 216
    "1502", "1638", "1744", "2153", "068", "382", "725", "1704",  // 224
    "1864", "1990", "2003", "Asia/Dubai", "508", "531", "1387", "1474",  // 232
    "1632", "2307", "2386", "819", "2014", "066", "387", "1468",  // 240
    "1706", "2186", "2261", "471", "728", "1147", "1372", "1961",  // 248
  }},
}};
// clang-format on

// Open-addressing reverse index over all five tables, filled once. No text occurs
// twice, so one probe sequence answers both lookups.
std::string_view TextOf(int code) {
  // Code 25 is "iq" in the single-byte table. Code 519 gives 519 - 256 = 263, so dictionary 1 and
  // index 7, "fb:thrift_iq". Only codes stored by Insert may be passed: 236 to 255 belong to no
  // token and would read past the end of the first table.
  return code < 256 ? kSingleByte[size_t(code)] : kDoubleByte[size_t(code - 256) / 256][size_t(code - 256) % 256];
}

// Open-addressing reverse index over all five tables, filled once. No text occurs
// twice, so one probe sequence answers both lookups. Slots are 8 bytes (part of the
// hash and the code) so the whole table stays in the first-level cache.
class ReverseIndex {
 public:
  ReverseIndex() {
    // Counting starts at 1 because entry 0 is the empty text, which Hash can't process and Find
    // refuses.
    for (int i = 1; i < SingleByteTokenCount; ++i) Insert(kSingleByte[size_t(i)], i);
    for (int d = 0; d < DoubleByteDictionaryCount; ++d) {
      // Double-byte codes begin at 256 even though the single-byte table is shorter. This keeps
      // the two ranges apart and lets a code be split with a plain division by 256. The last one
      // is 256 + 256 * 3 + 255 = 1279.
      for (int i = 0; i < DoubleByteDictionarySize; ++i) Insert(kDoubleByte[size_t(d)][size_t(i)], 256 + 256 * d + i);
    }
  }

  int Find(std::string_view text) const {
    // Hash reads the first and last byte, so empty text must be turned away here. Text longer than
    // the limit can't be a token, and refusing it early saves hashing a long message string.
    if (text.empty() || text.size() > kMaxTokenLength) return -1;
    uint64_t h = Hash(text);
    // The upper half of the hash is kept in the slot, while the starting slot comes from the low
    // 12 bits. The two use different bits, so entries that collide on a slot seldom agree on the
    // check as well.
    uint32_t check = uint32_t(h >> 32);
    // The probe moves one slot at a time and wraps from 4095 to 0 through the mask. It must take
    // the same steps as Insert, or stored entries would not be found again.
    for (size_t slot = size_t(h) & kMask;; slot = (slot + 1) & kMask) {
      const Slot& s = slots_[slot];
      // A free slot ends the search: Insert would have used it for this text, and entries are
      // never removed. Deleting one later would break this rule for the entries stored behind it.
      if (s.code < 0) return -1;
      // Comparing the check first avoids fetching the text for most foreign entries. The full
      // comparison is still needed, since two different texts can share the same 32 bits.
      if (s.check == check && Equal(TextOf(s.code), text)) return s.code;
    }
  }

 private:
  // With 1,259 of 4,096 slots used there is always a free one, and both probe loops rely on that
  // to end. The size must stay a power of two, because kMask replaces a division.
  static constexpr size_t kSize = 4096;  // 1,259 entries, load below a third
  static constexpr size_t kMask = kSize - 1;
  // Has to be at least the length of the longest token; a longer entry would be inserted but never
  // found.
  static constexpr size_t kMaxTokenLength = 64;  // the longest entry has 48 bytes
  struct Slot {
    uint32_t check = 0;
    // A negative code marks a free slot. Zero would not do as clearly, since codes are table
    // positions and 0 is one of them.
    int32_t code = -1;
  };

  static uint64_t Load8(const char* p) {
    uint64_t w;
    // memcpy allows a load from an address that isn't aligned, which a cast pointer would not. The
    // value depends on the machine's byte order, but that is harmless: hashes are made and used in
    // the same process and never stored.
    std::memcpy(&w, p, 8);
    return w;
  }
  // The result is widened to 64 bits, which Hash needs to shift it left by 32 without losing it.
  static uint64_t Load4(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  }
  // Equality with fixed-size loads; tokens are short, and a library call per
  // lookup would cost more than the comparison.
  static bool Equal(std::string_view a, std::string_view b) {
    // The lengths are compared first, since the loads below use one length for both texts.
    size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    if (n >= 8) {
      // The condition is i + 8 < n, not <=, so the last word is left to the load after the loop.
      // For n = 17 the loop compares the words at 0 and 8, and the final load covers 9 to 16.
      for (size_t i = 0; i + 8 < n; i += 8) {
        if (Load8(p + i) != Load8(q + i)) return false;
      }
      // This word ends exactly at the last byte and may overlap one already compared. That way no
      // byte past the end is read, and the texts need no padding. For n = 8 it is the only
      // comparison.
      return Load8(p + n - 8) == Load8(q + n - 8);
    }
    // For four to seven bytes two loads cover the whole text: with n = 5 they start at 0 and 1 and
    // overlap in three bytes.
    if (n >= 4) return Load4(p) == Load4(q) && Load4(p + n - 4) == Load4(q + n - 4);
    // Up to three bytes are left, too few for a fixed-size load.
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }

  static uint64_t Mix(uint64_t h, uint64_t w) {
    // The multiplier is odd, so the multiplication loses no information. It carries differences
    // only towards the higher bits, and the shift on the next line brings them back down to the
    // low ones, which choose the slot.
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }

  // Whole words with fixed-size loads (the tail overlaps the last word): the writer
  // hashes every string it sends.
  static uint64_t Hash(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    // The length goes into the start value, because the overlapping tail alone doesn't show it:
    // "a" and "aa" both give a tail of three equal bytes.
    uint64_t h = (n + 1) * 0xC2B2AE3D27D4EB4Full;
    size_t i = 0;
    // The same loop bound as in Equal: whole words while more than eight bytes remain, then the
    // tail, which is mixed in exactly once.
    for (; i + 8 < n; i += 8) h = Mix(h, Load8(p + i));
    // One to three bytes are packed from the first, middle and last position: "to" gives t, o, o
    // and "ack" gives a, c, k. Reading p[0] and p[n - 1] needs at least one byte, which both
    // callers provide.
    uint64_t tail;
    if (n >= 8)
      tail = Load8(p + n - 8);
    else if (n >= 4)
      tail = Load4(p) << 32 | Load4(p + n - 4);
    else
      tail = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]);
    h = Mix(h, tail);
    // A last round folds the upper half into the lower one, so the bits that choose the slot also
    // depend on the high bits of the earlier steps.
    return Mix(h, h >> 32);
  }

  void Insert(std::string_view text, int code) {
    // Used only while the constructor runs. There is no check for a text that is already present:
    // a second copy would land further along the same probe path, and Find would keep returning
    // the first.
    uint64_t h = Hash(text);
    size_t slot = size_t(h) & kMask;
    while (slots_[slot].code >= 0) slot = (slot + 1) & kMask;
    // The check must be taken from the hash in the same way as in Find, or the entry could not be
    // matched.
    slots_[slot] = Slot{uint32_t(h >> 32), code};
  }

  // The default member values make all slots free before the constructor starts to insert.
  std::array<Slot, kSize> slots_{};
};

const ReverseIndex& Index() {
  // The first lookup builds the index, and the language makes that happen once even when several
  // threads arrive together. Afterwards it is const, so lookups need no lock.
  static const ReverseIndex index;
  return index;
}

}  // namespace

// Bytes past the end of the table give an empty view, and so does byte 0, whose entry is empty. A
// caller that gets empty text can't tell these apart. Other results point at string literals and
// stay valid for the whole run.
std::string_view SingleByteToken(uint8_t b) { return b < SingleByteTokenCount ? kSingleByte[b] : std::string_view(); }

// Returns -1 for text that is no token, 1 to 235 for a single-byte token and 256 to 1279 for a
// double-byte one. A caller that wants either kind can use this and save a second search.
int LookupToken(std::string_view text) { return Index().Find(text); }

std::optional<uint8_t> IndexOfSingleToken(std::string_view text) {
  int code = LookupToken(text);
  // "iq" gives 25 and passes; "active" is a token too, but its code 257 belongs to a dictionary
  // and yields nullopt. The test also keeps the cast to uint8_t from cutting off a larger code.
  if (code < 0 || code >= 256) return std::nullopt;
  return uint8_t(code);
}

std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text) {
  int code = LookupToken(text);
  // One comparison covers both misses: -1 for unknown text and the codes of single-byte tokens.
  if (code < 256) return std::nullopt;
  code -= 256;
  // Code 257 becomes 1 after the subtraction, so dictionary 0 and index 1. The quotient is at most
  // 3 and the remainder at most 255, so both fit into a byte. GetDoubleToken turns the pair back
  // into the same text.
  return DoubleByteTokenIndex{uint8_t(code / 256), uint8_t(code % 256)};
}

base::Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  // The parameters are plain ints, so negative and too large values arrive unchanged and are
  // refused here, not wrapped into range. The dictionary is tested first: for 4 and 300 the
  // message names the dictionary bounds, not the index.
  if (dictionary < 0 || dictionary >= DoubleByteDictionaryCount) {
    return base::Fail("index out of double byte token bounds " + std::to_string(dictionary) + "-" +
                      std::to_string(index));
  }
  if (index < 0 || index >= DoubleByteDictionarySize) {
    return base::Fail("index out of double byte token index " + std::to_string(dictionary) + " bounds " +
                      std::to_string(index));
  }
  // Both indexes are in range by now, which this unchecked access depends on.
  return kDoubleByte[dictionary][index];
}

}  // namespace corvimbel::binary::token
