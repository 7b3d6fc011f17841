// Completes a Microsoft sign-in once the loopback listener has reported the browser's return:
// the backend exchanges the code and stores the account, which then becomes the active one.
import { handleMicrosoftOAuthCallback as completeSignIn } from "../api/client";
import { clearCloudListingCache } from "../browser/cloudListings";
import { useCloudStore, type CloudAccount } from "../state/cloudStore";

export async function handleMicrosoftOAuthCallback(code: string, state: string): Promise<CloudAccount> {
  try {
    const account = await completeSignIn(code, state);
    clearCloudListingCache();
    await useCloudStore.getState().loadAccounts(true);
    useCloudStore.getState().setActiveAccount(account);
    return account;
  } catch (e) {
    useCloudStore.getState().clearError();
    throw e;
  }
}
