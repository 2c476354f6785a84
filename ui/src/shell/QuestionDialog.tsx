// The in-page yes/no question.
import { useEscape } from './escape';
import { useAppState } from './store';

export function QuestionDialog() {
  const question = useAppState((s) => s.question);
  useEscape(() => question?.resolve(false), question !== null && question !== undefined);
  if (!question) return null;
  return (
    <div className="modal-backdrop">
      <div className="modal small" role="dialog" aria-label={question.title}>
        <h3>{question.title}</h3>
        <p className="pre">{question.message}</p>
        <div className="modal-actions">
          <button className="primary" onClick={() => question.resolve(true)}>
            {question.yes}
          </button>
          <button onClick={() => question.resolve(false)}>{question.no}</button>
        </div>
      </div>
    </div>
  );
}
