// The Context workspace: the three source screens behind one tab bar, each tab with the count
// of what a build would take from it.
import { useState } from "react";
import { EmailScreen } from "../email/EmailScreen";
import { FilesScreen } from "../files/FilesScreen";
import { KnowledgeScreen } from "../knowledge/KnowledgeScreen";
import { PanelCard, TabNavigation, TabNavigationItem } from "../kit/controls";
import { selectionTabBadges } from "../selection/items";
import { useProjectStore } from "../state/projectStore";
import { useWorkspaceSummaryScan } from "../state/summaryScan";
import "./output.css";

// The tab the workspace showed last: a screen opened from a tab (Terms of Use from Knowledge)
// comes back to it, not to the first tab.
let lastTab = "files";

export function ContextWorkspace() {
  const [tab, setTabState] = useState(lastTab);
  const setTab = (next: string) => {
    lastTab = next;
    setTabState(next);
  };
  const hasProject = useProjectStore((s) => s.currentProject !== null);
  const { summaryScan, summaryLoading } = useWorkspaceSummaryScan();
  const badges = selectionTabBadges(summaryScan, summaryLoading, hasProject);
  return (
    <section className="vm-context" aria-label="Context workspace">
      <PanelCard title="Context" bodyClassName="vm-context-body">
        <TabNavigation activeTab={tab} onChange={setTab}>
          <TabNavigationItem id="files" label="Files & Folders" count={badges.files} />
          <TabNavigationItem id="email" label="Email" count={badges.email} />
          <TabNavigationItem id="knowledge" label="Knowledge" count={badges.knowledge} />
        </TabNavigation>
        <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} className="vm-context-screen">
          {tab === "files" && <FilesScreen />}
          {tab === "email" && <EmailScreen />}
          {tab === "knowledge" && <KnowledgeScreen />}
        </div>
      </PanelCard>
    </section>
  );
}
