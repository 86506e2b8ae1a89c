// The product-analytics library behind the wrapper's client seam. Loaded only by pages whose build
// carries analytics settings; the build without them never fetches this chunk.
import posthog from "posthog-js/no-external";
import type { CaptureResult, PostHogConfig } from "posthog-js";
import type { AnalyticsBuildSettings, AnalyticsClient, OutgoingEvent } from "./analytics";
import { PROPERTY_DENYLIST } from "./analytics";

export function vendorClientConfig(
  settings: AnalyticsBuildSettings,
  filter: (event: OutgoingEvent | null) => OutgoingEvent | null,
): Partial<PostHogConfig> {
  return {
    api_host: settings.ingestionOrigin,
    ui_host: settings.interfaceOrigin === "" ? null : settings.interfaceOrigin,
    // No flag or remote-configuration requests.
    advanced_disable_flags: true,
    advanced_disable_feature_flags: true,
    advanced_disable_feature_flags_on_first_load: true,
    autocapture: false,
    rageclick: false,
    capture_dead_clicks: false,
    capture_heatmaps: false,
    capture_exceptions: false,
    capture_pageview: false,
    capture_pageleave: false,
    capture_performance: false,
    disable_session_recording: true,
    disable_surveys: true,
    disable_web_experiments: true,
    disable_product_tours: true,
    disable_conversations: true,
    disable_external_dependency_loading: true,
    // Local storage is shared by every window of the application.
    persistence: "localStorage",
    save_campaign_params: false,
    save_referrer: false,
    property_denylist: [...PROPERTY_DENYLIST],
    before_send: (event: CaptureResult | null) => filter(event as unknown as OutgoingEvent | null) as unknown as CaptureResult | null,
  };
}

export function createVendorClient(
  settings: AnalyticsBuildSettings,
  filter: (event: OutgoingEvent | null) => OutgoingEvent | null,
): AnalyticsClient {
  const ph = posthog.init(settings.projectKey, vendorClientConfig(settings, filter)) ?? posthog;
  return {
    register: (properties) => void ph.register(properties),
    unregister: (name) => ph.unregister(name),
    identify: (subject, person) => ph.identify(subject, person),
    reset: () => ph.reset(),
    identifiedId: () => {
      const id: unknown = ph.get_property("$user_id");
      return typeof id === "string" && id !== "" ? id : null;
    },
    reload: () => ph.persistence?.load(),
    save: () => ph.persistence?.save(),
    capture: (event, properties) => void ph.capture(event, properties),
  };
}
