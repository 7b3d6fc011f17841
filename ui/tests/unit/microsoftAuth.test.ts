import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "./fakeBridge";
import { handleMicrosoftOAuthCallback } from "../../src/bridge/microsoftAuth";
import { useCloudStore, type CloudAccount } from "../../src/state/cloudStore";
import { cloudListingKey, getCloudListing, setCloudListing } from "../../src/browser/cloudListings";

const initial = useCloudStore.getState();
const google: CloudAccount = { account_id: "g1", email: "g@example.com", provider: "google" };
const microsoft: CloudAccount = { account_id: "m1", email: "m@example.com", provider: "microsoft", microsoft_onenote_ready: true };

describe("completing a Microsoft sign-in", () => {
  beforeEach(() => useCloudStore.setState(initial, true));

  it("stores the account, reloads the list with a forced load and makes the account active", async () => {
    const fake = installFakeBridge({
      handle_microsoft_oauth_callback: () => microsoft,
      get_connected_accounts: () => [google, microsoft],
    });
    useCloudStore.setState({ accountsResolved: true, activeAccount: null });
    const key = cloudListingKey("google", "g1", "root");
    setCloudListing(key, { files: [], next_page_token: null });

    await expect(handleMicrosoftOAuthCallback("the-code", "the-state")).resolves.toEqual(microsoft);

    expect(fake.calls).toEqual([
      { cmd: "handle_microsoft_oauth_callback", args: { code: "the-code", state: "the-state" } },
      { cmd: "get_connected_accounts", args: { sessionToken: null } },
    ]);
    expect(getCloudListing(key)).toBeUndefined();
    const s = useCloudStore.getState();
    expect(s.connectedAccounts).toEqual([google, microsoft]);
    expect(s.activeAccount).toEqual(microsoft);
    expect(s.connectionState).toBe("connected");
  });

  it("clears the accounts error and passes a refusal on without reloading", async () => {
    const fake = installFakeBridge({
      handle_microsoft_oauth_callback: () => {
        throw "Invalid or expired OAuth state";
      },
    });
    useCloudStore.setState({ error: "earlier failure", connectedAccounts: [google], activeAccount: google });

    await expect(handleMicrosoftOAuthCallback("c", "s")).rejects.toBe("Invalid or expired OAuth state");

    expect(fake.names()).toEqual(["handle_microsoft_oauth_callback"]);
    const s = useCloudStore.getState();
    expect(s.error).toBeNull();
    expect(s.activeAccount).toEqual(google);
  });
});
