import { useCallback, useMemo, useState } from "react";
import { Video } from "lucide-react";
import type { CloudLibraries } from "../library/useCloudLibraries";
import { FlowErrorOverlay } from "../frame/FlowErrorOverlay";
import { DeleteDialog, LibraryBody, LibraryEmpty, RenameDialog } from "../library/LibraryParts";
import { RecordingCard, type RecordingActions } from "../library/RecordingCard";
import { VirtualGrid } from "../library/VirtualGrid";
import { defaultRecordingName, recordingName, type DesktopRecording } from "../library/records";

// The "Uploaded" side of the Recordings page: the account's recordings, page by page.
export function CloudRecordingsLibrary({
  lib,
  webUrl,
  busy,
  onStartRecording,
  onRetry,
}: {
  lib: CloudLibraries;
  webUrl: string;
  busy: boolean;
  onStartRecording: () => void;
  onRetry: () => void;
}) {
  const state = lib.recordingsState;
  const [renaming, setRenaming] = useState<DesktopRecording | null>(null);
  const [deleting, setDeleting] = useState<DesktopRecording | null>(null);
  const { recordings, setRecordingVisibility, saveRecordingVideo, localTakeIds, savingRecordingIds } = lib;
  const actions = useMemo<RecordingActions>(
    () => ({
      webUrl,
      localTakeIds,
      savingIds: savingRecordingIds,
      deletingIds: state.deletingIds,
      onRename: setRenaming,
      onDelete: setDeleting,
      setVisibility: setRecordingVisibility,
      saveVideo: (item) => void saveRecordingVideo(item),
      refreshPreview: (id) => recordings.refreshPreview(id),
    }),
    [webUrl, localTakeIds, savingRecordingIds, state.deletingIds, setRecordingVisibility, saveRecordingVideo, recordings],
  );
  const loadMore = useCallback(() => void recordings.loadMore(), [recordings]);

  const saveName = async (text: string) => {
    if (!renaming) return;
    const trimmed = text.trim();
    if (trimmed === recordingName(renaming).trim()) {
      setRenaming(null);
      return;
    }
    const title = trimmed === "" || trimmed === defaultRecordingName(renaming) ? null : trimmed;
    if (await lib.renameRecording(renaming, title)) setRenaming(null);
  };

  return (
    <section aria-label="Uploaded recordings" data-library="recordings" className="flex flex-col">
      <LibraryBody
        state={state}
        kind="recordings"
        loadingLabel="Loading recordings"
        aspect="aspect-video"
        empty={<LibraryEmpty icon={<Video />} title="No recordings yet" action="Start recording" onAction={onStartRecording} disabled={busy} />}
      >
        <VirtualGrid
          items={state.items}
          idOf={(r) => r.recordingId}
          minColumnWidth={240}
          estimateRowHeight={210}
          label="Recordings"
          renderItem={(item) => <RecordingCard item={item} actions={actions} />}
          endActive={state.nextCursor !== null && !state.isLoadingMore && state.status === "ready"}
          onEndReached={loadMore}
        />
      </LibraryBody>
      {state.status === "failed" && state.error ? (
        <FlowErrorOverlay title="Couldn't load recordings" message={state.error} busy={busy} onRetry={onRetry} />
      ) : null}
      {renaming ? (
        <RenameDialog
          key={renaming.recordingId}
          current={recordingName(renaming)}
          placeholder={defaultRecordingName(renaming)}
          onCancel={() => setRenaming(null)}
          onSave={saveName}
        />
      ) : null}
      <DeleteDialog
        noun="recording"
        name={deleting ? recordingName(deleting) : null}
        busy={deleting !== null && state.deletingIds.has(deleting.recordingId)}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          if (deleting) void lib.deleteRecording(deleting).then((done) => done && setDeleting(null));
        }}
      />
    </section>
  );
}
