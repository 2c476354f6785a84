// The modal that adds a posting or edits one.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { api, type JobPosting } from '../../api';
import { keys } from '../../shell/cache';
import { errorText } from '../../ipc';
import { Modal } from '../../shell/Modal';
import { store } from '../../shell/store';
import { canSave, draftInput, draftOf, EMPTY_DRAFT, STATUSES, type PostingDraft } from './applications';

export function PostingEditor({ posting, onClose }: { posting: JobPosting | null; onClose: () => void }) {
  const client = useQueryClient();
  const [draft, setDraft] = useState<PostingDraft>(posting ? draftOf(posting) : EMPTY_DRAFT);
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<PostingDraft>) => setDraft((d) => ({ ...d, ...patch }));

  const save = async () => {
    setSaving(true);
    try {
      const result = await api.saveJobPosting(draftInput(draft, posting?.id ?? null));
      if (result.status === 'duplicate') {
        // Nothing was created: say so rather than claim a save.
        store.showToast(String(result.message), 'info');
      } else {
        store.showToast(posting ? 'Posting updated.' : 'Posting saved.', 'success');
      }
      onClose();
    } catch (e) {
      store.showToast(`Couldn’t save the posting: ${errorText(e)}`, 'error');
    } finally {
      setSaving(false);
      void client.invalidateQueries({ queryKey: keys.postings });
    }
  };

  return (
    <Modal title={posting ? 'Edit posting' : 'Add job posting'} busy={saving} onClose={onClose}>
      <label>
        Company
        <input value={draft.company} onChange={(e) => set({ company: e.target.value })} />
      </label>
      <label>
        Role title
        <input value={draft.title} onChange={(e) => set({ title: e.target.value })} />
      </label>
      <label>
        Link (optional)
        <input value={draft.url} placeholder="https://…" onChange={(e) => set({ url: e.target.value })} />
      </label>
      <label>
        Status
        <select value={draft.status} onChange={(e) => set({ status: e.target.value as PostingDraft['status'] })}>
          {STATUSES.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      </label>
      <label>
        Posting text
        <textarea
          rows={8}
          value={draft.text}
          placeholder="Paste the full job description — agents use it to tailor your resume and cover letter."
          onChange={(e) => set({ text: e.target.value })}
        />
      </label>
      <label>
        Notes
        <textarea
          rows={3}
          value={draft.notes}
          placeholder="Who referred you, deadlines, anything worth remembering"
          onChange={(e) => set({ notes: e.target.value })}
        />
      </label>
      <div className="modal-actions">
        <button className="primary" disabled={saving || !canSave(draft)} onClick={() => void save()}>
          {saving ? 'Saving…' : 'Save'}
        </button>
      </div>
    </Modal>
  );
}
